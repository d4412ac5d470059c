// The module's HTTP client: one synchronous request at a time, the whole response body
// collected in memory. It knows nothing of the pull protocols: it takes a URL, request
// headers and an optional body, and hands back the status and the body bytes.
//
// Calling order: Open, any number of SetHeader, then per request Request, the readers, and
// Reset; finally Close. Request appends the body to what the buffer already holds, so a caller
// that reuses a client calls Reset before the next request.
//
// What a request looks like on the wire: GET, or POST when a body is given; HTTP/1.1; the
// headers set with SetHeader in the order first set; no retries; TLS (certificates verified)
// for an https URL and for an http URL on port 443; no redirect followed. The system proxy is
// libcurl's reading of http_proxy, https_proxy and no_proxy.
//
// One thread at a time per client (no lock): threads that make requests concurrently use one
// client each. Each client keeps its own connections (kept alive between its requests).
#ifndef MSGPROXY_TRANSPORT_HTTP_HTTP_CLIENT_H_
#define MSGPROXY_TRANSPORT_HTTP_HTTP_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace msgproxy {

inline constexpr int32_t kHttpBodyStart = 2048;  // the body buffer's first capacity
inline constexpr int32_t kHttpStatusOk = 200;

class CHttpClient {
 public:
  // Closed, every member zero or empty.
  CHttpClient() = default;
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;
  // Performs Close.
  ~CHttpClient();

  // Opens the transfer handle and allocates a 2048-byte body buffer (length 0). Returns 1, or
  // 0 if the handle cannot be opened or the buffer not allocated (what was opened stays until
  // Close). An open client is closed first.
  int32_t Open();
  // Closes the transfer handle and its connections, frees the body buffer; capacity and
  // length 0. Status and headers are untouched.
  void Close();
  // Length 0, status 0, response headers emptied. Request headers stay.
  void Reset();
  // From any thread: makes a request in progress fail at once, and every later one fail
  // before it connects, until Close. The owner calls it before it stops the thread that uses
  // the client (closing the client under that thread's feet is not safe).
  void Abort();
  // Sets a request header sent with every later request. An empty name, or a name or value
  // holding CR, LF or NUL (or a name holding ':'), is ignored. A name set before (compared
  // case-sensitively) gets the new value in its old position; a new name is appended.
  void SetHeader(const std::string& name, const std::string& value);

  // Requests `url` and returns the status: 200 when the response had the status 200 and its
  // body was read whole, 0 on any failure. The body is appended at the current length (the
  // buffer grows to exactly the size needed); on failure the length is as before the call.
  //  - `user`, `password`: credentials for the connection; null or an empty user name sends
  //    none.
  //  - `timeout_ms`: the deadline of the whole request, counted from the call: connecting,
  //    sending, the head and the whole body (a server that trickles its answer is cut off
  //    then); 0 leaves libcurl's defaults (no deadline).
  //  - `body`, `body_length`: a length above 0 makes the request a POST with that body (a null
  //    body then fails), else it is a GET.
  // Fails without connecting when the client is not open or the URL is not http or https
  // (see PrepareHttpTarget). A non-200 response fails and its body is not read; a body that
  // breaks off (connection lost, time-out, a shorter body than announced, no memory to grow
  // the buffer) fails too. Response headers of a 200 response are appended to the response
  // headers when its raw head fits in 1024 bytes (see ParseResponseHead).
  int32_t Request(const char* url, const char* user, const char* password, int32_t timeout_ms,
                  const void* body, int32_t body_length);

  // The body buffer (owned by the client; valid until the next Request, Open or Close), its
  // length and capacity, and the status, as they stand.
  const uint8_t* GetData() const { return buffer_; }
  int32_t GetLength() const { return length_; }
  int32_t GetCapacity() const { return capacity_; }
  int32_t GetStatus() const { return status_; }
  // Alternately a name and its value, in the order received / first set.
  const std::vector<std::string>& GetResponseHeaders() const { return response_headers_; }
  const std::vector<std::string>& GetRequestHeaders() const { return request_headers_; }

  // Whether the first response header named "Content-Encoding" (any case) has a value that,
  // lower-cased, contains "gzip". False without such a header.
  bool IsGzip() const;
  // Decompresses the whole body (Gzip2A). Returns the decompressed length and sets `*out` to
  // a new[] buffer of it (a zero byte follows, not counted) that the caller frees with
  // delete[]; returns 0 on failure, with `*out` null.
  int32_t Gunzip(uint8_t** out) const;

 private:
  struct Transfer;

  bool Append(const uint8_t* chunk, int32_t size);

  std::atomic<bool> aborting_{false};
  void* easy_ = nullptr;       // the transfer handle (CURL*); owned
  void* multi_ = nullptr;      // the driver of its transfers and keeper of its connections (CURLM*)
  uint8_t* buffer_ = nullptr;  // owned (malloc); capacity_ bytes
  int32_t capacity_ = 0;
  int32_t length_ = 0;  // never above capacity_
  int32_t status_ = 0;
  std::vector<std::string> response_headers_;
  std::vector<std::string> request_headers_;
};

// One request through `client`, the body handed back as a new buffer. Requests `url` with no
// credentials, the time-out and the body as Request does; on status 200 a gzip-encoded body
// is decompressed, any other is copied. Returns 1 with `*out` a new[] buffer of `*out_length`
// bytes followed by a zero byte (not counted), which the caller frees with delete[]. Returns 0
// with `*out` null and `*out_length` 0 on a null argument, a failed request, a failed or empty
// decompression, or no memory: no buffer is left with the caller. The client is Reset before
// returning (when given).
int32_t HttpFetch(CHttpClient* client, const char* url, uint8_t** out, int32_t* out_length,
                  int32_t timeout_ms, const void* body, int32_t body_length);

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_HTTP_HTTP_CLIENT_H_
