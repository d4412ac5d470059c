/*
 * Serves a line-based JSON control protocol over TCP: a client sends one command per line and gets
 * the handler's result back as text ending in a newline. Listen starts the accept loop, which
 * gives each socket its own connection object. A connection alternates between reading and
 * writing, so it handles one command at a time and answers in the order received. The server and
 * its connections share one stop flag.
 */
#include "tools/sim/control_server.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <vector>

#include "tools/sim/recorder.h"

namespace msgproxy::sim {

namespace asio = boost::asio;
using asio::ip::tcp;

// One control client; kept alive by its pending operations.
class CControlConnection final : public std::enable_shared_from_this<CControlConnection> {
 public:
  CControlConnection(tcp::socket socket, CControlServer::Handler& handle,
                     std::shared_ptr<bool> stopped)
      : socket_(std::move(socket)),
        handle_(handle),
        stopped_(std::move(stopped)),
        input_(kMaxControlLine) {}

  void Read() {
    asio::async_read_until(socket_, input_, '\n',
                           [self = shared_from_this()](const boost::system::error_code& error,
                                                       size_t n) { self->OnLine(error, n); });
  }

  void Close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  // A line that outgrows the buffer limit arrives here as an error; returning without a new
  // operation releases the last self reference and ends the connection.
  void OnLine(const boost::system::error_code& error, size_t n) {
    if (error || *stopped_) return;
    std::string line(asio::buffers_begin(input_.data()),
                     asio::buffers_begin(input_.data()) + static_cast<std::ptrdiff_t>(n));
    // The read may have fetched bytes past the newline: with "{}\n[]\n" buffered, n is 3, and
    // "[]\n" stays for the next Read.
    input_.consume(n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) {
      Read();
      return;
    }
    nlohmann::json command = nlohmann::json::parse(line, nullptr, false);
    // Malformed JSON still reaches the handler, as null, so the client gets an answer.
    if (command.is_discarded()) command = nullptr;
    answer_ = EventLine(handle_(command)) + "\n";
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                        if (!error) self->Read();
                      });
  }

  tcp::socket socket_;
  CControlServer::Handler& handle_;
  std::shared_ptr<bool> stopped_;
  asio::streambuf input_;
  // A member because asio::buffer doesn't copy: the text must outlive the asynchronous write.
  std::string answer_;
};

CControlServer::CControlServer(asio::io_context& io, Handler handle)
    : io_(io), handle_(std::move(handle)), acceptor_(io), stopped_(std::make_shared<bool>(false)) {}

bool CControlServer::Listen(const std::string& address, uint16_t port, std::string* error) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  tcp::endpoint endpoint(ip, port);
  if (!ec) acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // Each step above runs only if the previous ones succeeded, so ec holds the first failure.
  if (ec) {
    if (error != nullptr) {
      *error = "cannot listen on " + address + ":" + std::to_string(port) +
               " (control): " + ec.message();
    }
    return false;
  }
  // Read back from the socket because port 0 lets the system choose.
  port_ = acceptor_.local_endpoint(ec).port();
  Accept();
  return true;
}

void CControlServer::Accept() {
  acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
    if (error || *stopped_) return;
    auto connection = std::make_shared<CControlConnection>(std::move(socket), handle_, stopped_);
    connections_.push_back(connection);
    connection->Read();
    Accept();
  });
}

// The flag is set before closing because a completion already queued with success would otherwise
// still call the handler.
void CControlServer::Stop() {
  *stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& weak : connections_) {
    if (auto connection = weak.lock()) connection->Close();
  }
  connections_.clear();
}

}  // namespace msgproxy::sim
