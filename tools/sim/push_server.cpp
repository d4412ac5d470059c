/*
 * Runs the simulator's push channel over TCP: the server accepts sockets and wraps each one in a
 * connection that passes incoming frames to the engine and writes out what the engine sends. A
 * connection keeps one read pending and at most one write in progress, and its completion handlers
 * hold the shared pointer that keeps it alive. Closing the socket makes the read fail, and that
 * failure is where the engine's session gets closed. The server can stop and resume listening,
 * using a generation number to tell old accept handlers from current ones.
 */
#include "tools/sim/push_server.h"

#include <boost/asio/write.hpp>
#include <deque>
#include <memory>

#include "transport/frame.h"

namespace msgproxy::sim {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One accepted connection. Kept alive by its pending operations; the engine knows it only as
// an ISessionLink until CloseSession.
class CPushConnection final : public ISessionLink,
                              public std::enable_shared_from_this<CPushConnection> {
 public:
  CPushConnection(tcp::socket socket, CSimCore& core)
      : socket_(std::move(socket)), core_(core), buffer_(kReceiveBufferSize) {}

  // Kept out of the constructor because Read calls shared_from_this, which needs a shared_ptr that
  // already owns the object.
  void Start() {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);  // split writes leave one by one
    auto peer = socket_.remote_endpoint(ignored);
    session_ =
        core_.OpenSession(this, peer.address().to_string() + ":" + std::to_string(peer.port()));
    Read();
  }

  void Write(Bytes bytes) override {
    // Once a close has been asked for, further output is dropped, so nothing can be queued behind
    // the last frames.
    if (closed_ || close_after_) return;
    out_.push_back(std::move(bytes));
    // One async_write at a time: a second one on the same socket could mix its bytes into the
    // first. While one is running, its handler picks up the queue.
    if (!writing_) WriteNext();
  }

  void CloseAfterWrites() override {
    close_after_ = true;
    // With a write in progress the socket stays open, and WriteNext shuts it once the queue is
    // empty.
    if (!writing_) Shut();
  }

  void Close() override {
    // Set before the socket goes, so that OnRead and Finish name the simulator as the one that
    // closed.
    closed_ = true;
    Shut();
  }

 private:
  class Sink final : public IFrameSink {
   public:
    explicit Sink(CPushConnection& owner) : owner_(owner) {}
    int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) override {
      if (owner_.session_ != nullptr) owner_.core_.OnFrame(owner_.session_, kind, data, length);
      return 1;
    }

   private:
    CPushConnection& owner_;
  };

  void Read() {
    // A full buffer means that the frame being received does not fit yet, so it doubles until the
    // limit ends the connection. Resizing is possible here because no read is pending that would
    // point into the old storage.
    if (fill_ == buffer_.size()) {
      if (buffer_.size() >= kMaxPushReceive) {
        Finish("receive buffer overflow");
        return;
      }
      buffer_.resize(buffer_.size() * 2);
    }
    size_t room = std::min(buffer_.size() - fill_, kMaxReceiveChunk);
    socket_.async_read_some(asio::buffer(buffer_.data() + fill_, room),
                            [self = shared_from_this()](const boost::system::error_code& error,
                                                        size_t n) { self->OnRead(error, n); });
  }

  void OnRead(const boost::system::error_code& error, size_t n) {
    if (error) {
      // A local Close also shows up as a read error, so closed_ is looked at first.
      Finish(closed_ ? "closed by the simulator"
                     : (error == asio::error::eof ? "closed by the client" : error.message()));
      return;
    }
    fill_ += n;
    Sink sink(*this);
    // The returned fill is where the next read appends, so the start of an unfinished frame waits
    // in the buffer for its rest.
    fill_ = ScanFrames(buffer_.data(), fill_, ScanPolicy::kPushSocket, sink).fill;
    if (session_ == nullptr) return;
    // If the engine closed the link while handling a frame, this read fails on the closed socket
    // and so still leads to Finish.
    Read();
  }

  void WriteNext() {
    if (out_.empty()) {
      writing_ = false;
      if (close_after_) Shut();
      return;
    }
    writing_ = true;
    // The buffer refers to the bytes in out_.front(), so they stay queued until the handler pops
    // them. Appending to a deque leaves references to its elements valid, so Write may add more
    // meanwhile.
    asio::async_write(socket_, asio::buffer(out_.front()),
                      [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                        self->out_.pop_front();
                        if (error) {
                          self->writing_ = false;
                          // After a failed write the rest cannot be delivered. Shutting the socket
                          // leaves it to the read side to close the session.
                          self->out_.clear();
                          self->Shut();
                          return;
                        }
                        self->WriteNext();
                      });
  }

  // Ends the socket; the pending read then finishes the session.
  void Shut() {
    // Shut may run more than once, for example from Close and again from Finish, so errors from an
    // already closed socket are ignored.
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void Finish(const std::string& reason) {
    if (session_ != nullptr) {
      // After CloseAfterWrites the read ends with an ordinary socket error, so the recorded reason
      // is replaced by the real cause unless Close was called as well.
      core_.CloseSession(session_, close_after_ && !closed_ ? "closed after frames" : reason);
      // A null session_ keeps a second Finish from closing the session twice.
      session_ = nullptr;
    }
    Shut();
  }

  tcp::socket socket_;
  CSimCore& core_;
  CSimSession* session_ = nullptr;
  std::vector<uint8_t> buffer_;
  // Bytes at the front of buffer_ that are received but not yet consumed as frames.
  size_t fill_ = 0;
  // While writing_ is true, the front element is the one being sent.
  std::deque<Bytes> out_;
  bool writing_ = false;
  bool close_after_ = false;
  bool closed_ = false;
};

}  // namespace

CPushServer::CPushServer(asio::io_context& io, CSimCore& core)
    : io_(io), core_(core), acceptor_(io) {}

bool CPushServer::Open(std::string* error) {
  boost::system::error_code ec;
  acceptor_.open(endpoint_.protocol(), ec);
  // Each step runs if the ones before it succeeded, so `ec` still holds the first failure when the
  // message is built.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint_, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (error != nullptr) {
      *error = "cannot listen on " + endpoint_.address().to_string() + ":" +
               std::to_string(endpoint_.port()) + ": " + ec.message();
    }
    return false;
  }
  // Replaces the requested endpoint with the bound one. If port 0 was asked for, this stores the
  // port the system chose, and SetRefusing(false) later reopens on that same port.
  endpoint_ = acceptor_.local_endpoint(ec);
  Accept();
  return true;
}

bool CPushServer::Listen(const std::string& address, uint16_t port, std::string* error) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    if (error != nullptr) *error = "not an IP address: " + address;
    return false;
  }
  endpoint_ = tcp::endpoint(ip, port);
  return Open(error);
}

void CPushServer::Accept() {
  // Each handler remembers the generation it was started in. After refusing is switched on and off
  // again the number has risen by 2, so a late handler from before returns instead of running a
  // second accept loop beside the new one.
  int generation = generation_;
  acceptor_.async_accept(
      [this, generation](const boost::system::error_code& error, tcp::socket socket) {
        if (generation != generation_ || stopped_) return;
        if (!error && core_.faults().close_on_accept) {
          boost::system::error_code ignored;
          socket.close(ignored);  // the client sees its connection end before any frame
        } else if (!error) {
          std::make_shared<CPushConnection>(std::move(socket), core_)->Start();
        }
        // Other accept errors are passed over and accepting goes on; an aborted accept means the
        // acceptor was closed.
        if (error == asio::error::operation_aborted) return;
        Accept();
      });
}

// Closing the acceptor affects new connections; those already accepted own their sockets and carry
// on. A call that changes nothing, or one after Stop, returns true without acting.
bool CPushServer::SetRefusing(bool refusing, std::string* error) {
  if (stopped_ || refusing == refusing_) return true;
  refusing_ = refusing;
  if (refusing) {
    ++generation_;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return true;
  }
  ++generation_;
  return Open(error);
}

void CPushServer::Stop() {
  // Never reset, so SetRefusing cannot open the port again afterwards.
  stopped_ = true;
  ++generation_;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace msgproxy::sim
