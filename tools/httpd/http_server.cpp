#include "httpd/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <thread>

#include "httpd/gzip_body.h"

namespace msgproxy::httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
// How long a closing connection waits for the peer's end after its own.
constexpr std::chrono::milliseconds kLingerLimit{2000};
constexpr std::chrono::milliseconds kAcceptRetry{10};

// Header names and tokens compared as HTTP compares them (ASCII letters without case).
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

std::string ToString(beast::string_view text) { return std::string(text.data(), text.size()); }

std::string ChunkOf(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  std::string out(size);
  out.append(data);
  out.append("\r\n");
  return out;
}

std::string StatusLine(int version, int status) {
  http::status known = http::int_to_status(static_cast<unsigned>(status));
  std::string reason =
      known == http::status::unknown ? "Unknown" : ToString(http::obsolete_reason(known));
  return (version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(status) + " " + reason +
         "\r\n";
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (EqualsIgnoreCase(header.first, name)) return true;
  }
  return false;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& header : headers) {
    if (EqualsIgnoreCase(header.first, name)) return header.second;
  }
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const { return httpd::HasHeader(headers, name); }

// ---- CHttpStream -------------------------------------------------------------------------

bool CHttpStream::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_ || closed_) return false;
  if (keep_writes_ || pending_.empty()) {
    pending_.emplace_back(bytes);
  } else {
    pending_.back().append(bytes);
  }
  // The wake-up only posts to the connection's strand, so it may run under the lock; holding
  // the lock keeps the server from tearing the connection down meanwhile.
  if (wake_) wake_();
  return true;
}

void CHttpStream::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_ || closed_) return;
  finished_ = true;
  if (wake_) wake_();
}

void CHttpStream::Abort() {
  std::function<void()> closed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    aborted_ = true;
    pending_.clear();
    if (wake_) {
      wake_();  // the connection ends itself and closes the stream
      return;
    }
    if (attached_) return;
    closed = CloseLocked();  // no connection has it yet: none ever will
  }
  if (closed) closed();
}

void CHttpStream::SetOnClosed(std::function<void()> closed) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      on_closed_ = std::move(closed);
      return;
    }
  }
  if (closed) closed();
}

std::function<void()> CHttpStream::CloseLocked() {
  closed_ = true;
  wake_ = nullptr;
  pending_.clear();
  cv_.notify_all();
  return std::move(on_closed_);
}

bool CHttpStream::IsAttached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attached_;
}

bool CHttpStream::IsClosed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

bool CHttpStream::WaitAttached(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return attached_; });
}

bool CHttpStream::WaitClosed(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return closed_; });
}

// The server's side of a stream.
struct StreamAccess {
  // Hands the stream to a connection; false when it was handed out or closed before.
  static bool Attach(CHttpStream& stream, std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(stream.mutex_);
    if (stream.attached_ || stream.closed_) return false;
    stream.attached_ = true;
    stream.wake_ = std::move(wake);
    stream.cv_.notify_all();
    return true;
  }
  // Moves the queued bytes to `out` (the next write only, when the stream keeps its writes);
  // `finished` tells whether Finish has been called and nothing is left, `aborted` whether the
  // connection must end now.
  static void Take(CHttpStream& stream, std::string* out, bool* finished, bool* aborted) {
    std::lock_guard<std::mutex> lock(stream.mutex_);
    out->clear();
    if (!stream.pending_.empty()) {
      out->swap(stream.pending_.front());
      stream.pending_.erase(stream.pending_.begin());
    }
    *finished = stream.finished_ && stream.pending_.empty();
    *aborted = stream.aborted_;
  }
  // A stream whose connection ended before taking it: closed, unless another one has it.
  static void CloseUntaken(CHttpStream& stream) {
    std::function<void()> closed;
    {
      std::lock_guard<std::mutex> lock(stream.mutex_);
      if (stream.attached_ || stream.closed_) return;
      closed = stream.CloseLocked();
    }
    if (closed) closed();
  }
  // The connection has ended: writers get false from now on, and nothing wakes it any more.
  static void Detach(CHttpStream& stream) {
    std::function<void()> closed;
    {
      std::lock_guard<std::mutex> lock(stream.mutex_);
      if (stream.closed_) return;
      closed = stream.CloseLocked();
    }
    if (closed) closed();
  }
};

// ---- the server's state, shared by its connections -------------------------------------

namespace internal {

// Reads one request into an HttpRequest, keeping the header fields in the order received
// (Beast's own message keeps fields of one name together).
class RequestReader final : public http::basic_parser<true> {
 public:
  HttpRequest& request() { return request_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    request_.method = ToString(method);
    request_.target = ToString(target);
    request_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    request_.headers.emplace_back(ToString(name), ToString(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) request_.body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  HttpRequest request_;
};

class Connection;

class ServerCore {
 public:
  ServerCore(HttpHandler handler, HttpServerOptions options)
      : options_(std::move(options)), handler_(std::move(handler)) {
    if (options_.threads < 1) options_.threads = 1;
  }
  ~ServerCore() { Stop(); }

  bool Start();
  void Stop();
  // Posts the change of the listening socket to the acceptor's strand.
  void SetRefusing(bool refusing);

  // Runs the handler (a 404 without one, a 500 when it throws). Server threads.
  HttpResponse Handle(const HttpRequest& request);
  // Appends a received request to the record. Server threads.
  void Record(const HttpRequest& request);

  const HttpServerOptions& options() const { return options_; }

  HttpServerOptions options_;
  uint16_t port_ = 0;

  mutable std::mutex handler_mutex_;
  HttpHandler handler_;  // guarded by handler_mutex_

  mutable std::mutex record_mutex_;
  mutable std::condition_variable record_cv_;
  std::vector<HttpRequest> requests_;  // guarded by record_mutex_

  std::atomic<uint64_t> accepted_{0};
  mutable std::mutex connections_mutex_;
  std::vector<std::weak_ptr<Connection>> connections_;  // guarded by connections_mutex_

 private:
  void Accept();
  void Run();
  // The acceptor's strand: closes the listening socket, or opens it again on the same port.
  void ApplyRefusing(bool refusing);
  void Reopen();

  std::mutex lifecycle_mutex_;  // serialises Start and Stop
  bool started_ = false;
  bool stopped_ = false;
  // Declared before what lives on it, so that it is destroyed last.
  std::unique_ptr<net::io_context> io_;
  // Keeps the server threads running while nothing is pending (the acceptor is closed while
  // connects are refused).
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<net::steady_timer> accept_retry_;
  std::vector<std::thread> threads_;
  tcp::endpoint endpoint_;  // the address listened on, with the chosen port (set by Start)
  // The acceptor's strand only: whether connects are refused, and the acceptor's generation
  // (a completed accept of an older one starts no further accept).
  bool refusing_ = false;
  uint64_t accept_generation_ = 0;
};

// One accepted connection. Every step runs on the connection's strand; CloseNow also runs from
// Stop once no server thread is left.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore* server, tcp::socket socket, uint64_t id)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), id_(id) {}
  ~Connection() { ReleaseStream(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() {
    beast::error_code ignored;
    // Streamed pieces leave as they are written, not gathered by the sender's delay.
    socket_.set_option(tcp::no_delay(true), ignored);
    auto peer = socket_.remote_endpoint(ignored);
    peer_ = peer.address().to_string() + ":" + std::to_string(peer.port());
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
  }
  // Ends the connection at once (its stream, if any, is closed).
  void CloseNow() {
    if (closed_.exchange(true)) return;
    beast::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    ReleaseStream();
  }
  bool IsOpen() const { return !closed_; }
  // CloseNow on the connection's strand. Any thread.
  void End() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

 private:
  // Closes the stream this connection has taken, or the one it was about to take.
  void ReleaseStream() {
    if (stream_) {
      StreamAccess::Detach(*stream_);
    } else if (response_.stream) {
      StreamAccess::CloseUntaken(*response_.stream);
    }
  }
  void ReadRequest();
  void OnHead(beast::error_code error);
  void ReadBody();
  void OnRequest();
  void Respond();
  // Writes `out_` from `offset` on, in trickled pieces when the response asks for them.
  void WriteOut(size_t offset, bool keep_alive);
  std::string ComposeHead(bool keep_alive, bool chunked, size_t content_length, bool with_length);
  std::string Compose(bool keep_alive);
  void StartStream();
  void PumpStream();
  void WatchPeer();
  // Sends the end of the connection and waits (bounded) for the peer's end.
  void Shutdown();

  ServerCore* server_;  // not owned; outlives every running step
  tcp::socket socket_;
  net::steady_timer timer_;
  uint64_t id_;
  std::string peer_;
  std::atomic<bool> closed_{false};

  beast::flat_buffer buffer_;
  std::optional<RequestReader> parser_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  HttpResponse response_;
  std::string out_;  // bytes being written; untouched until the write completes

  std::shared_ptr<CHttpStream> stream_;
  bool stream_chunked_ = false;
  bool writing_ = false;
  bool stream_done_ = false;
  bool shutting_down_ = false;
  std::array<char, 4096> scratch_{};
};

void Connection::ReadRequest() {
  if (closed_) return;
  parser_.emplace();
  parser_->body_limit(server_->options().body_limit);
  parser_->header_limit(kHeaderLimit);
  http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code error, size_t) { self->OnHead(error); });
}

void Connection::OnHead(beast::error_code error) {
  if (error) return CloseNow();
  if (EqualsIgnoreCase(parser_->request().Header("Expect"), "100-continue") &&
      !parser_->is_done()) {
    out_ = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this()](beast::error_code error, size_t) {
                       if (error) return self->CloseNow();
                       self->ReadBody();
                     });
    return;
  }
  ReadBody();
}

void Connection::ReadBody() {
  if (parser_->is_done()) return OnRequest();
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code error, size_t) {
                     if (error) return self->CloseNow();
                     self->OnRequest();
                   });
}

void Connection::OnRequest() {
  HttpRequest request = std::move(parser_->request());
  request.connection = id_;
  request.peer = peer_;
  version_ = static_cast<unsigned>(request.version);
  keep_alive_ = parser_->keep_alive();
  parser_.reset();

  server_->Record(request);
  response_ = server_->Handle(request);
  if (response_.delay.count() > 0) {
    timer_.expires_after(response_.delay);
    timer_.async_wait([self = shared_from_this()](beast::error_code error) {
      if (error) return self->CloseNow();
      self->Respond();
    });
    return;
  }
  Respond();
}

std::string Connection::ComposeHead(bool keep_alive, bool chunked, size_t content_length,
                                    bool with_length) {
  std::string head = StatusLine(static_cast<int>(version_), response_.status);
  for (const auto& header : response_.headers) {
    head += header.first + ": " + header.second + "\r\n";
  }
  if (response_.gzip && !response_.stream && !HasHeader(response_.headers, "Content-Encoding")) {
    head += "Content-Encoding: gzip\r\n";
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (with_length) {
    head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  }
  if (version_ >= 11 && !keep_alive) head += "Connection: close\r\n";
  if (version_ < 11 && keep_alive) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

std::string Connection::Compose(bool keep_alive) {
  std::string body = response_.gzip ? GzipEncode(response_.body) : std::move(response_.body);
  bool chunked = response_.chunked && version_ >= 11;
  std::string out = ComposeHead(keep_alive, chunked, body.size(), true);
  if (!chunked) return out + body;
  size_t step = response_.chunk_size == 0 ? body.size() : response_.chunk_size;
  for (size_t offset = 0; offset < body.size(); offset += step) {
    out += ChunkOf(std::string_view(body).substr(offset, step));
  }
  return out + "0\r\n\r\n";
}

void Connection::Respond() {
  if (closed_) return;
  if (response_.stream) return StartStream();
  bool keep_alive;
  if (response_.raw) {
    keep_alive = !response_.close;
    out_ = std::move(*response_.raw);
  } else {
    keep_alive = keep_alive_ && !response_.close;
    out_ = Compose(keep_alive);
  }
  WriteOut(0, keep_alive);
}

void Connection::WriteOut(size_t offset, bool keep_alive) {
  const size_t piece = response_.trickle_bytes == 0
                           ? out_.size() - offset
                           : std::min(response_.trickle_bytes, out_.size() - offset);
  net::async_write(
      socket_, net::buffer(out_.data() + offset, piece),
      [self = shared_from_this(), next = offset + piece, keep_alive](beast::error_code error,
                                                                      size_t) {
        if (error) return self->CloseNow();
        if (next < self->out_.size()) {
          self->timer_.expires_after(self->response_.trickle_pause);
          self->timer_.async_wait([self, next, keep_alive](beast::error_code wait_error) {
            if (wait_error) return self->CloseNow();
            self->WriteOut(next, keep_alive);
          });
          return;
        }
        if (keep_alive) return self->ReadRequest();
        self->Shutdown();
      });
}

void Connection::StartStream() {
  stream_ = response_.stream;
  std::weak_ptr<Connection> weak = shared_from_this();
  auto executor = socket_.get_executor();
  bool attached = StreamAccess::Attach(*stream_, [weak, executor] {
    net::post(executor, [weak] {
      if (auto self = weak.lock()) self->PumpStream();
    });
  });
  if (!attached) {
    stream_.reset();  // another connection has it
    response_.stream.reset();
    return CloseNow();
  }
  stream_chunked_ = !response_.raw && response_.chunked && version_ >= 11;
  out_ = response_.raw ? std::move(*response_.raw) : ComposeHead(false, stream_chunked_, 0, false);
  writing_ = true;
  net::async_write(socket_, net::buffer(out_),
                   [self = shared_from_this()](beast::error_code error, size_t) {
                     self->writing_ = false;
                     if (error) return self->CloseNow();
                     self->PumpStream();
                   });
  WatchPeer();
}

void Connection::PumpStream() {
  if (closed_ || writing_ || stream_done_ || !stream_) return;
  std::string data;
  bool finished = false;
  bool aborted = false;
  StreamAccess::Take(*stream_, &data, &finished, &aborted);
  if (aborted) return CloseNow();
  if (data.empty() && !finished) return;
  out_.clear();
  if (!data.empty()) out_ = stream_chunked_ ? ChunkOf(data) : std::move(data);
  if (finished) {
    stream_done_ = true;
    if (stream_chunked_) out_ += "0\r\n\r\n";
  }
  writing_ = true;
  net::async_write(socket_, net::buffer(out_),
                   [self = shared_from_this()](beast::error_code error, size_t) {
                     self->writing_ = false;
                     if (error) return self->CloseNow();
                     if (self->stream_done_) return self->Shutdown();
                     self->PumpStream();
                   });
}

void Connection::WatchPeer() {
  // Whatever the peer sends now is dropped; its end (or an error) ends the connection.
  socket_.async_read_some(net::buffer(scratch_),
                          [self = shared_from_this()](beast::error_code error, size_t) {
                            if (error) return self->CloseNow();
                            self->WatchPeer();
                          });
}

void Connection::Shutdown() {
  if (closed_ || shutting_down_) return;
  shutting_down_ = true;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (stream_) StreamAccess::Detach(*stream_);  // its body is complete
  timer_.expires_after(kLingerLimit);
  timer_.async_wait([self = shared_from_this()](beast::error_code) { self->CloseNow(); });
  if (!stream_) WatchPeer();  // a stream's connection is being watched already
}

// ---- ServerCore ------------------------------------------------------------------------

bool ServerCore::Start() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (started_) return false;
  started_ = true;
  beast::error_code error;
  auto address = net::ip::make_address(options_.address, error);
  if (error) return false;
  io_ = std::make_unique<net::io_context>(options_.threads);
  acceptor_ = std::make_unique<tcp::acceptor>(net::make_strand(*io_));
  accept_retry_ = std::make_unique<net::steady_timer>(acceptor_->get_executor());
  tcp::endpoint endpoint(address, options_.port);
  acceptor_->open(endpoint.protocol(), error);
  if (!error) acceptor_->set_option(net::socket_base::reuse_address(true), error);
  if (!error) acceptor_->bind(endpoint, error);
  if (!error) acceptor_->listen(net::socket_base::max_listen_connections, error);
  if (!error) endpoint_ = acceptor_->local_endpoint(error);
  if (!error) port_ = endpoint_.port();
  if (error) {
    accept_retry_.reset();
    acceptor_.reset();
    io_.reset();
    port_ = 0;
    return false;
  }
  Accept();
  work_.emplace(io_->get_executor());
  try {
    for (int i = 0; i < options_.threads; ++i) threads_.emplace_back([this] { Run(); });
  } catch (const std::system_error&) {
    work_.reset();
    io_->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    accept_retry_.reset();
    acceptor_.reset();
    io_.reset();
    port_ = 0;
    return false;
  }
  return true;
}

void ServerCore::Run() {
  for (;;) {
    try {
      io_->run();
      return;
    } catch (...) {
      // A step that threw (out of memory) has ended its connection's chain; serve the rest.
    }
  }
}

void ServerCore::Accept() {
  acceptor_->async_accept(
      net::make_strand(*io_),
      [this, generation = accept_generation_](beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted || !acceptor_->is_open()) return;
        if (error) {
          if (generation != accept_generation_) return;
          // Out of descriptors or similar: try again shortly instead of spinning.
          accept_retry_->expires_after(kAcceptRetry);
          accept_retry_->async_wait([this, generation](beast::error_code wait_error) {
            if (!wait_error && generation == accept_generation_) Accept();
          });
          return;
        }
        auto connection = std::make_shared<Connection>(this, std::move(socket), ++accepted_);
        {
          std::lock_guard<std::mutex> lock(connections_mutex_);
          std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
          connections_.push_back(connection);
        }
        connection->Start();
        // An accept of an acceptor closed and opened again since: the new one accepts already.
        if (generation == accept_generation_) Accept();
      });
}

void ServerCore::SetRefusing(bool refusing) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (!acceptor_ || stopped_) return;
  net::post(acceptor_->get_executor(), [this, refusing] { ApplyRefusing(refusing); });
}

void ServerCore::ApplyRefusing(bool refusing) {
  if (refusing == refusing_) return;
  refusing_ = refusing;
  ++accept_generation_;
  accept_retry_->cancel();
  beast::error_code ignored;
  acceptor_->close(ignored);  // the connects waiting in its backlog are refused too
  if (!refusing_) return Reopen();
  std::lock_guard<std::mutex> lock(connections_mutex_);
  for (const auto& weak : connections_) {
    if (auto connection = weak.lock()) connection->End();
  }
}

void ServerCore::Reopen() {
  beast::error_code error;
  acceptor_->open(endpoint_.protocol(), error);
  if (!error) acceptor_->set_option(net::socket_base::reuse_address(true), error);
  if (!error) acceptor_->bind(endpoint_, error);
  if (!error) acceptor_->listen(net::socket_base::max_listen_connections, error);
  if (!error) return Accept();
  beast::error_code ignored;
  acceptor_->close(ignored);
  accept_retry_->expires_after(kAcceptRetry);
  accept_retry_->async_wait([this, generation = accept_generation_](beast::error_code wait_error) {
    if (!wait_error && generation == accept_generation_ && !refusing_) Reopen();
  });
}

void ServerCore::Stop() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (!io_ || stopped_) return;
  stopped_ = true;
  work_.reset();
  io_->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // No server thread is left: the connections can be ended from here.
  beast::error_code ignored;
  acceptor_->close(ignored);
  {
    std::lock_guard<std::mutex> connections_lock(connections_mutex_);
    for (const auto& weak : connections_) {
      if (auto connection = weak.lock()) connection->CloseNow();
    }
    connections_.clear();
  }
  accept_retry_.reset();
  acceptor_.reset();
  io_.reset();  // releases the connections still bound into pending steps
}

HttpResponse ServerCore::Handle(const HttpRequest& request) {
  HttpHandler handler;
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    handler = handler_;
  }
  HttpResponse response;
  if (!handler) {
    response.status = 404;
    return response;
  }
  try {
    return handler(request);
  } catch (...) {
    response.status = 500;
    return response;
  }
}

void ServerCore::Record(const HttpRequest& request) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  requests_.push_back(request);
  record_cv_.notify_all();
}

}  // namespace internal

// ---- CHttpServer -----------------------------------------------------------------------

struct CHttpServer::Impl : internal::ServerCore {
  using ServerCore::ServerCore;
};

CHttpServer::CHttpServer(HttpHandler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

CHttpServer::~CHttpServer() { Stop(); }

bool CHttpServer::Start() { return impl_->Start(); }

void CHttpServer::Stop() { impl_->Stop(); }

void CHttpServer::SetRefusing(bool refusing) { impl_->SetRefusing(refusing); }

uint16_t CHttpServer::port() const { return impl_->port_; }

std::string CHttpServer::Url(std::string_view path) const {
  return "http://" + impl_->options_.address + ":" + std::to_string(impl_->port_) +
         std::string(path);
}

void CHttpServer::SetHandler(HttpHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->handler_mutex_);
  impl_->handler_ = std::move(handler);
}

std::vector<HttpRequest> CHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->record_mutex_);
  return impl_->requests_;
}

size_t CHttpServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->record_mutex_);
  return impl_->requests_.size();
}

void CHttpServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->record_mutex_);
  impl_->requests_.clear();
}

bool CHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->record_mutex_);
  return impl_->record_cv_.wait_for(lock, limit, [&] { return impl_->requests_.size() >= count; });
}

uint64_t CHttpServer::ConnectionCount() const { return impl_->accepted_.load(); }

size_t CHttpServer::OpenConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->connections_mutex_);
  size_t open = 0;
  for (const auto& weak : impl_->connections_) {
    auto connection = weak.lock();
    if (connection && connection->IsOpen()) ++open;
  }
  return open;
}

}  // namespace msgproxy::httpd
