/*
 * Performs blocking HTTP requests by driving one libcurl easy handle through a multi handle, which
 * lets the wait be cut short by a deadline or by another thread. Request turns the stored headers
 * and its arguments into options, then Transfer::Run pumps the transfer on the calling thread.
 * Meanwhile OnHeader admits only a 200 head and OnBody passes the bytes to Append, which grows the
 * body buffer. Any failure puts length and response headers back as they were. HttpFetch wraps one
 * such request, hands out a decompressed or plain copy and resets the client.
 */
#include "transport/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "transport/http/gzip2a.h"
#include "transport/http/http_url.h"
#include "transport/http/response_head.h"

namespace msgproxy {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kReadChunk = 4096;  // body bytes handed over at most per read
constexpr int kIdlePollMs = 1000;  // longest wait between two looks at a transfer
constexpr const char* kProtocols = "http,https";

// libcurl is set up once per process, from whichever thread gets there first.
void InitTransportOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The explicit length 3 makes the NUL part of the searched set; a plain C string would end before
// it.
bool HasLineBreakOrZero(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderListPtr = std::unique_ptr<curl_slist, HeaderListDeleter>;

// curl_slist_append returns the unchanged head once the list is not empty, so the old pointer must
// be released before reset, which would otherwise free the list just extended. On failure the old
// list is intact and stays owned.
bool AppendLine(HeaderListPtr* list, const std::string& line) {
  curl_slist* next = curl_slist_append(list->get(), line.c_str());
  if (!next) return false;
  list->release();
  list->reset(next);
  return true;
}

}  // namespace

// The state of one Request, shared with libcurl's callbacks (all on the calling thread).
struct CHttpClient::Transfer {
  CHttpClient* client = nullptr;
  CURL* easy = nullptr;
  std::string raw_head;    // the head being received, lines ended by CR LF
  bool head_done = false;  // the final head was a 200 and has been read
  bool refused = false;    // the final head had another status
  bool out_of_memory = false;

  static size_t OnHeader(char* data, size_t size, size_t count, void* user);
  static size_t OnBody(char* data, size_t size, size_t count, void* user);
  CURLcode Run(CURLM* multi, int32_t timeout_ms);
};

// Called by libcurl once per header line. The lines gather in raw_head until the blank one, where
// the status decides whether the body may follow. Returning any count other than `bytes` makes
// libcurl fail the transfer.
size_t CHttpClient::Transfer::OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer->head_done) return bytes;  // trailers after a chunked body
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new head, so what an earlier response left is discarded and only the
  // last head gets parsed.
  if (line.substr(0, 5) == "HTTP/") transfer->raw_head.clear();
  transfer->raw_head.append(line).append("\r\n");
  if (!line.empty()) return bytes;

  // The end of a head.
  long code = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) {
    transfer->raw_head.clear();  // an interim response; the real one follows
    return bytes;
  }
  if (code != kHttpStatusOk) {
    transfer->refused = true;
    return 0;  // ends the transfer before any body byte is read
  }
  // From here on OnBody accepts bytes. The status is set before the body has arrived, so Request
  // must set it back to 0 if the body then breaks off.
  transfer->head_done = true;
  transfer->client->status_ = kHttpStatusOk;
  ParseResponseHead(transfer->raw_head, &transfer->client->response_headers_);
  return bytes;
}

size_t CHttpClient::Transfer::OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (!transfer->head_done) return 0;
  // The size check comes first because Append takes a 32-bit count and the cast would otherwise
  // cut a larger one. Both cases are recorded as out of memory and end the transfer.
  if (bytes > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
      !transfer->client->Append(reinterpret_cast<const uint8_t*>(data),
                                static_cast<int32_t>(bytes))) {
    transfer->out_of_memory = true;
    return 0;
  }
  return bytes;
}

// Drives the transfer to its end. With `timeout_ms` not 0, the whole transfer (connect,
// request, head and body) ends that long after it started, however the bytes trickle in.
CURLcode CHttpClient::Transfer::Run(CURLM* multi, int32_t timeout_ms) {
  // A handle that was not added needs no removal, hence the direct return; every later exit passes
  // through the removal at the end.
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  // With a timeout of 0 this deadline is already past, but it is then never looked at.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  CURLcode result = CURLE_FAILED_INIT;
  bool done = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    // The result is copied out here because a message does not outlive the removal of its handle.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    // Completion is tested before abort and deadline, so a transfer that has just finished keeps
    // its own result. If nothing is running and no message came, the initial CURLE_FAILED_INIT
    // stands.
    if (done || running == 0) break;
    if (client->aborting_.load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }

    int wait_ms = kIdlePollMs;
    if (timeout_ms > 0) {
      const auto now = Clock::now();
      if (now >= deadline) {
        result = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      // Rounded up, so that a remaining 0.3 ms waits 1 ms instead of polling with 0 in a busy
      // loop. A timeout of 2500 ms on a silent connection gives waits of about 1000, 1000 and 500
      // ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left));
    }
    if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi, easy);  // an unfinished transfer's connection is closed
  return result;
}

CHttpClient::~CHttpClient() { Close(); }

// The flag is stored before the wake-up, so that Run, once its poll returns, finds it set. Without
// the wake-up an idle transfer could go on waiting for up to kIdlePollMs.
void CHttpClient::Abort() {
  aborting_ = true;
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

int32_t CHttpClient::Open() {
  Close();
  InitTransportOnce();
  easy_ = curl_easy_init();
  if (!easy_) return 0;
  multi_ = curl_multi_init();
  if (!multi_) return 0;
  buffer_ = static_cast<uint8_t*>(std::malloc(kHttpBodyStart));
  if (!buffer_) return 0;
  capacity_ = kHttpBodyStart;
  length_ = 0;
  return 1;
}

// Run detaches the easy handle before it returns, so the two handles can be freed one after the
// other here. Each pointer is nulled, which makes a second Close harmless. Clearing aborting_ lets
// an aborted client work again after Open, which starts with Close.
void CHttpClient::Close() {
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  multi_ = nullptr;
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
  easy_ = nullptr;
  std::free(buffer_);
  buffer_ = nullptr;
  capacity_ = 0;
  length_ = 0;  // nothing is held once the buffer is gone
  aborting_ = false;
}

// The buffer and its grown capacity are kept, so the next body can reuse them.
void CHttpClient::Reset() {
  length_ = 0;
  status_ = 0;
  response_headers_.clear();
}

void CHttpClient::SetHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return;
  // A line break would let a value start a header line of its own.
  if (HasLineBreakOrZero(name) || HasLineBreakOrZero(value) ||
      name.find(':') != std::string::npos) {
    return;
  }
  // Names and values alternate in one vector: the name at an even index, its value right behind
  // it. Each change must keep the pairs whole, since Request and this loop step by two.
  for (size_t i = 0; i + 1 < request_headers_.size(); i += 2) {
    if (request_headers_[i] == name) {
      request_headers_[i + 1] = value;
      return;
    }
  }
  request_headers_.push_back(name);
  request_headers_.push_back(value);
}

bool CHttpClient::Append(const uint8_t* chunk, int32_t size) {
  if (!buffer_) return false;
  // Written as a subtraction because length_ + size could overflow; length_ never exceeds
  // capacity_, so the difference is not negative. With capacity 2048, length 2000 and a chunk of
  // 100, only 48 bytes are free and the buffer grows to 2100.
  if (size > capacity_ - length_) {
    if (size > std::numeric_limits<int32_t>::max() - length_) return false;
    int32_t wanted = length_ + size;  // exactly what is needed, never more
    auto* grown = static_cast<uint8_t*>(std::realloc(buffer_, static_cast<size_t>(wanted)));
    // A failed realloc leaves the old block valid, so buffer_ still owns it and the earlier bytes
    // survive.
    if (!grown) return false;
    buffer_ = grown;
    capacity_ = wanted;
  }
  std::memcpy(buffer_ + length_, chunk, static_cast<size_t>(size));
  length_ += size;
  return true;
}

int32_t CHttpClient::Request(const char* url, const char* user, const char* password,
                             int32_t timeout_ms, const void* body, int32_t body_length) {
  // Open can fail halfway and leave some of these set, so each one is checked.
  if (!easy_ || !multi_ || !buffer_ || capacity_ < 1) return 0;
  status_ = 0;
  if (aborting_.load()) return 0;
  HttpTarget target;
  if (!url || !PrepareHttpTarget(url, &target)) return 0;
  const bool post = body_length > 0;
  if (post && !body) return 0;

  // The request headers in order; libcurl's own Accept, Expect and (for a POST) Content-Type
  // are left out unless set here.
  HeaderListPtr headers;
  for (size_t i = 0; i + 1 < request_headers_.size(); i += 2) {
    const std::string& name = request_headers_[i];
    const std::string& value = request_headers_[i + 1];
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (!AppendLine(&headers, value.empty() ? name + ";" : name + ": " + value)) return 0;
  }
  // A line with a name and a colon but no value tells libcurl to drop its own header of that name.
  // The comparison ignores case, so a caller's "accept" also counts as set and is not suppressed.
  for (const char* implicit : {"Accept", "Expect", "Content-Type"}) {
    bool set = false;
    for (size_t i = 0; i < request_headers_.size(); i += 2) {
      if (EqualsIgnoreCase(request_headers_[i], implicit)) set = true;
    }
    if (!set && !AppendLine(&headers, std::string(implicit) + ":")) return 0;
  }

  CURL* easy = static_cast<CURL*>(easy_);
  // Clears the previous request's options, such as its POST body and credentials; live connections
  // are kept.
  curl_easy_reset(easy);
  Transfer transfer;
  transfer.client = this;
  transfer.easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A redirect therefore reaches OnHeader as a status other than 200 and is refused.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadChunk);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy answers CONNECT with a 200 head of its own. If OnHeader saw it, head_done would be set
  // by the tunnel and the server's real head would be skipped as trailers.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  if (post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so the caller's body must stay unchanged until Request
    // returns. The explicit size lets it hold zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_length));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  if (user && *user) {
    curl_easy_setopt(easy, CURLOPT_USERNAME, user);
    curl_easy_setopt(easy, CURLOPT_PASSWORD, password ? password : "");
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  if (timeout_ms > 0) {
    // Replaces libcurl's own connect limit of 300 seconds, which would otherwise end a slow
    // connect before a longer deadline set by the caller. Run enforces the overall deadline.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
  }

  // The marks to roll back to. If 100 bytes were held and the connection breaks after 40 more,
  // length_ returns to 100, while the grown capacity stays.
  const int32_t length_before = length_;
  const size_t headers_before = response_headers_.size();
  CURLcode result = transfer.Run(static_cast<CURLM*>(multi_), timeout_ms);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);  // the list is freed on return
  if (result != CURLE_OK || !transfer.head_done || transfer.refused || transfer.out_of_memory) {
    length_ = length_before;
    response_headers_.resize(headers_before);
    status_ = 0;
    return 0;
  }
  return status_;
}

bool CHttpClient::IsGzip() const {
  for (size_t i = 0; i + 1 < response_headers_.size(); i += 2) {
    if (!EqualsIgnoreCase(response_headers_[i], "Content-Encoding")) continue;
    std::string value = response_headers_[i + 1];
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The first matching header decides; a later Content-Encoding is not looked at.
    return value.find("gzip") != std::string::npos;
  }
  return false;
}

int32_t CHttpClient::Gunzip(uint8_t** out) const {
  if (!out) return 0;
  *out = nullptr;
  int32_t length = 0;
  if (!Gzip2A(length_, buffer_, out, &length)) return 0;
  if (length == 0) {
    delete[] * out;  // an empty result counts as a failure
    *out = nullptr;
  }
  return length;
}

// Clears both outputs before anything can fail, then publishes them only together with a result of
// 1. A null output argument skips the request but still resets the client.
int32_t HttpFetch(CHttpClient* client, const char* url, uint8_t** out, int32_t* out_length,
                  int32_t timeout_ms, const void* body, int32_t body_length) {
  if (out) *out = nullptr;
  if (out_length) *out_length = 0;
  if (!client) return 0;
  int32_t result = 0;
  if (out && out_length &&
      client->Request(url, nullptr, nullptr, timeout_ms, body, body_length) != 0 &&
      client->GetStatus() == kHttpStatusOk) {
    if (client->IsGzip()) {
      uint8_t* data = nullptr;
      int32_t length = client->Gunzip(&data);
      if (length > 0) {
        *out = data;
        *out_length = length;
        result = 1;
      } else {
        delete[] data;
      }
    } else {
      // This is everything the buffer holds, including bytes from before the call, because Request
      // appends. The Reset below makes the next fetch start empty.
      int32_t length = client->GetLength();
      auto* copy = new (std::nothrow) uint8_t[static_cast<size_t>(length) + 1];
      if (copy) {
        if (length > 0) std::memcpy(copy, client->GetData(), static_cast<size_t>(length));
        copy[length] = 0;
        *out = copy;
        *out_length = length;
        result = 1;
      }
    }
  }
  client->Reset();
  return result;
}

}  // namespace msgproxy
