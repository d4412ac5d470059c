// A loopback HTTP/1.1 server for the tests and the simulator.
//
// CHttpServer listens on 127.0.0.1 (port 0 picks a free port), reads each request with
// Boost.Beast, records it, and answers with what the handler returns. Keep-alive and HTTP/1.0
// are served as the client asks; a response may be delayed, gzip-encoded, sent with a
// Content-Length or chunked, written verbatim, or streamed piece by piece (CHttpStream) while
// the connection stays open. The server runs on its own threads; Stop ends them in bounded
// time. No state outside the object.
//
//   CHttpServer server([](const HttpRequest& request) {
//     HttpResponse response;
//     response.body = "hello";
//     return response;
//   });
//   server.Start();
//   ... client requests server.Url("/page") ...
//   server.Stop();
#ifndef MSGPROXY_TOOLS_HTTPD_HTTP_SERVER_H_
#define MSGPROXY_TOOLS_HTTPD_HTTP_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace msgproxy::httpd {

// Header fields in the order they were written, names as written.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request target as sent ("/a?b", or an absolute URL via a proxy)
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderList headers;  // every header line, in order
  std::string body;
  uint64_t connection = 0;  // which accepted connection it came on (1 for the first)
  std::string peer;         // the client's address and port, "127.0.0.1:40312"

  // The value of the first header whose name equals `name` ignoring case; empty if none.
  std::string Header(std::string_view name) const;
  // Whether some header has the name `name` (ignoring case).
  bool HasHeader(std::string_view name) const;
};

// Where a streamed response body comes from: the handler creates one, keeps a reference, puts
// it into HttpResponse::stream and writes to it from any thread for as long as it likes.
// Bytes written before the server has sent the response head are kept and sent after it.
// Thread-safe; shared by the handler's side and the server's connection.
class CHttpStream {
 public:
  // `keep_writes`: every Write leaves in a socket write of its own (a peer then sees the
  // pieces one by one, as far as TCP keeps them apart); otherwise what is queued leaves
  // together.
  explicit CHttpStream(bool keep_writes = false) : keep_writes_(keep_writes) {}
  CHttpStream(const CHttpStream&) = delete;
  CHttpStream& operator=(const CHttpStream&) = delete;

  // Queues `bytes` for the body. False (nothing queued) once the stream is finished or its
  // connection has ended.
  bool Write(std::string_view bytes);
  // Ends the body: the queued bytes are still sent (a chunked stream then sends its last
  // chunk), then the server closes the connection.
  void Finish();
  // Ends the connection at once; bytes still queued are dropped.
  void Abort();
  // `closed` is called once, on a server thread or in Abort, when the stream has ended (as
  // IsClosed tells); at once when it has ended already. Set it before the stream is handed to
  // a response; it must not call back into the stream.
  void SetOnClosed(std::function<void()> closed);
  // Whether a connection has taken the stream (its head has been sent or is being sent).
  bool IsAttached() const;
  // Whether the stream has ended: its body was sent after Finish, the peer went away, a write
  // failed, the server stopped, or the connection ended before it could take the stream.
  bool IsClosed() const;
  // Waits up to `limit` until a connection has taken the stream; true when it has.
  bool WaitAttached(std::chrono::milliseconds limit) const;
  // Waits up to `limit` until the connection has ended; true when it has.
  bool WaitClosed(std::chrono::milliseconds limit) const;

 private:
  friend struct StreamAccess;

  // Marks the stream closed and takes the close callback to call (outside the lock).
  std::function<void()> CloseLocked();

  const bool keep_writes_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> pending_;  // guarded by mutex_; the writes not yet taken
  std::function<void()> on_closed_;   // guarded by mutex_; called once
  bool finished_ = false;             // guarded by mutex_
  bool aborted_ = false;              // guarded by mutex_
  bool attached_ = false;             // guarded by mutex_
  bool closed_ = false;               // guarded by mutex_
  std::function<void()> wake_;        // guarded by mutex_; set while attached and open
};

// What the handler answers.
struct HttpResponse {
  int status = 200;
  // Written in order after the status line. The server adds Content-Length or
  // Transfer-Encoding, Connection, and Content-Encoding for `gzip`; do not set those here.
  HeaderList headers;
  std::string body;
  // Time to wait before anything of the response is written (the connection is not read
  // meanwhile). Stop cuts the wait short.
  std::chrono::milliseconds delay{0};
  // Compress `body` in the gzip format; adds "Content-Encoding: gzip" unless `headers` already
  // hold a Content-Encoding.
  bool gzip = false;
  // Send the body chunked (HTTP/1.1 requests only; an HTTP/1.0 request gets a Content-Length),
  // in chunks of `chunk_size` bytes (0: one chunk).
  bool chunked = false;
  size_t chunk_size = 0;
  // Close the connection after this response even when the client asked for keep-alive.
  bool close = false;
  // A response that trickles: when `trickle_bytes` > 0 its bytes (head and body as composed,
  // or `raw`) leave `trickle_bytes` at a time with `trickle_pause` after each piece. Not with
  // a `stream`. A peer that goes away ends it at the next failed write.
  size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_pause{0};
  // Bytes written instead of a composed response (head and body exactly as given); the
  // connection is then kept for the next request unless `close` is set. An empty text with
  // `close` drops the connection without answering.
  std::optional<std::string> raw;
  // A streamed body: the head is composed as usual (or taken from `raw`), then everything
  // written to the stream is sent as it arrives (chunked when `chunked` and HTTP/1.1, else
  // bare, ending with the connection); `body` is ignored. The connection closes when the
  // stream is finished or the peer goes away.
  std::shared_ptr<CHttpStream> stream;
};

// Answers one request. Runs on a server thread; with several server threads it may run
// concurrently for different connections. It should return promptly (a slow answer is a
// `delay`, a long-lived one a `stream`): while it runs it holds its server thread, and Stop
// waits for it. An exception it throws becomes a 500 response.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerOptions {
  std::string address = "127.0.0.1";  // a loopback address
  uint16_t port = 0;                  // 0: a free port chosen at Start
  int threads = 1;                    // server threads (at least 1)
  size_t body_limit = 64u << 20;      // larger request bodies end the connection
};

class CHttpServer {
 public:
  // Without a handler every request gets a 404 with an empty body.
  explicit CHttpServer(HttpHandler handler = nullptr, HttpServerOptions options = {});
  CHttpServer(const CHttpServer&) = delete;
  CHttpServer& operator=(const CHttpServer&) = delete;
  // Performs Stop.
  ~CHttpServer();

  // Binds, listens and starts the server threads. Returns false when the address cannot be
  // bound or a thread cannot start (nothing then runs). Call once.
  bool Start();
  // Stops accepting, ends every connection (open streams are closed), and joins the server
  // threads: returns as soon as no handler is running. Idempotent; not from a handler.
  void Stop();

  // The port listened on (the chosen one for port 0); 0 before Start.
  uint16_t port() const;
  // "http://<address>:<port>" followed by `path`.
  std::string Url(std::string_view path = "/") const;

  // Replaces the handler; requests already being answered keep the old one. Any thread.
  void SetHandler(HttpHandler handler);
  // `true`: as a server that went down, stops listening, so connects to the port are refused,
  // and ends every open connection (kept-alive ones and streams too); `false`: listens on the
  // same port again (retried every few ms while the port cannot be
  // bound). Takes effect on a server thread shortly after it returns; it does not wait, so a
  // handler may call it too. Nothing after Stop.
  void SetRefusing(bool refusing);

  // Every request received so far, in the order received (recorded before the handler runs).
  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();
  // Waits up to `limit` until at least `count` requests are recorded; true when they are.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;
  // Connections accepted so far, and those still open.
  uint64_t ConnectionCount() const;
  size_t OpenConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace msgproxy::httpd

#endif  // MSGPROXY_TOOLS_HTTPD_HTTP_SERVER_H_
