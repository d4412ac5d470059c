/*
 * Drives CHttpClient and HttpFetch against a loopback server, and checks the URL and response-head
 * parsers on their own. A test first stores an answer under a request target, then sends a request
 * and looks at the client's status, body and headers and at what the server recorded. Successful
 * requests add to the body the client holds, so tests call Reset or Open where they need an empty
 * one. Routes are shared between the test and the server's handler and are guarded by one mutex.
 */
#include "transport/http/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "httpd/gzip_body.h"
#include "httpd/http_server.h"
#include "support/test_support.h"
#include "transport/http/http_url.h"
#include "transport/http/response_head.h"

namespace msgproxy {
namespace {

using httpd::CHttpServer;
using httpd::HttpRequest;
using httpd::HttpResponse;
using namespace std::chrono_literals;

constexpr int32_t kTimeout = 5000;

// The client against a loopback server that answers each target from a table the test fills.
class HttpClientTest : public ::testing::Test {
 protected:
  // The handler is in place before the server starts, and the client opens last, so a test body
  // begins with both ends ready.
  void SetUp() override {
    // The tests talk to the loopback server directly whatever the machine's settings say.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    // Runs while the test is blocked in a request, hence the lock. The lookup uses the exact
    // target, query included, and returns a copy, so a test may replace a route afterwards. A
    // target without a route gets a 404, which the client reports as 0.
    server_.SetHandler([this](const HttpRequest& request) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto route = routes_.find(request.target);
      if (route != routes_.end()) return route->second;
      HttpResponse missing;
      missing.status = 404;
      missing.body = "no such page";
      return missing;
    });
    ASSERT_TRUE(server_.Start());
    ASSERT_EQ(1, client_.Open());
  }
  void TearDown() override {
    client_.Close();
    server_.Stop();
  }

  // Storing a target again replaces its answer, which lets the loops below reuse one path for each
  // case.
  void Serve(const std::string& target, HttpResponse response) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[target] = std::move(response);
  }
  void Serve(const std::string& target, const std::string& body) {
    HttpResponse response;
    response.body = body;
    Serve(target, response);
  }
  // The text is the whole answer, status line included. Closing by default gives an answer without
  // a length its end.
  void ServeRaw(const std::string& target, const std::string& raw, bool close = true) {
    HttpResponse response;
    response.raw = raw;
    response.close = close;
    Serve(target, response);
  }

  // With no body and length 0 this is a GET. It returns 200 or 0, as any other status counts as
  // failure.
  int32_t Get(const std::string& target, int32_t timeout = kTimeout) {
    return client_.Request(server_.Url(target).c_str(), nullptr, nullptr, timeout, nullptr, 0);
  }
  // Copies by the client's length, so zero bytes in a body would not cut the text short.
  std::string Body() const {
    return std::string(reinterpret_cast<const char*>(client_.GetData()), client_.GetLength());
  }
  std::vector<std::string> Headers() const { return client_.GetResponseHeaders(); }

  // The handler uses mutex_ and routes_, which are destroyed before server_, so TearDown has to
  // stop the server while they still exist.
  CHttpServer server_;
  CHttpClient client_;
  std::mutex mutex_;
  std::map<std::string, HttpResponse> routes_;
};

TEST_F(HttpClientTest, OnlyStatus200Succeeds) {
  struct Case {
    int status;
    int32_t expected;
  };
  // Even 204, a success in HTTP, gives 0 here, and GetStatus then reports 0 and not the status
  // received.
  const Case cases[] = {{200, 200}, {404, 0}, {500, 0}, {204, 0}, {301, 0}, {302, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpResponse response;
    response.status = c.status;
    response.body = "some body";
    // The redirect points to a route that would answer 200, so a client that followed it would be
    // noticed by its result and by the recorded targets.
    if (c.status == 301 || c.status == 302) response.headers = {{"Location", "/target"}};
    Serve("/page", response);
    Serve("/target", "redirected");
    client_.Reset();
    EXPECT_EQ(c.expected, Get("/page"));
    EXPECT_EQ(c.expected, client_.GetStatus());
    EXPECT_EQ(c.expected == 200 ? "some body" : "", Body());
  }
  // A redirect is not followed.
  for (const auto& request : server_.Requests()) EXPECT_EQ("/page", request.target);
}

// Only the status is cleared by a failure. The text of the 404 page must not be added to the "abc"
// already held, and the headers of the first answer stay.
TEST_F(HttpClientTest, FailedRequestLeavesHeldBodyAndHeaders) {
  Serve("/first", "abc");
  ASSERT_EQ(200, Get("/first"));
  auto headers = Headers();
  EXPECT_EQ(0, Get("/missing"));
  EXPECT_EQ(0, client_.GetStatus());
  EXPECT_EQ("abc", Body());
  EXPECT_EQ(headers, Headers());
}

// The capacity is the larger of 2048 and the body length. A body of 2048 bytes still fits, and one
// of 2049 grows the buffer to just 2049, with no doubling and no room for a terminating zero.
TEST_F(HttpClientTest, BufferStartsAt2048AndGrowsToExactLength) {
  struct Case {
    size_t body;
    int32_t capacity;
  };
  const Case cases[] = {{0, 2048},    {1000, 2048},   {2048, 2048},
                        {2049, 2049}, {10000, 10000}, {100000, 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ(1, client_.Open());  // a fresh buffer
    EXPECT_EQ(kHttpBodyStart, client_.GetCapacity());
    std::string body(c.body, 'x');
    // A running alphabet replaces the filler, so a piece copied to the wrong place would usually
    // show in the comparison.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    Serve("/sized", body);
    EXPECT_EQ(200, Get("/sized"));
    EXPECT_EQ(static_cast<int32_t>(c.body), client_.GetLength());
    EXPECT_EQ(c.capacity, client_.GetCapacity());
    EXPECT_EQ(body, Body());
  }
}

TEST_F(HttpClientTest, ChunkedBodyGrowsToExactLength) {
  HttpResponse response;
  response.body = std::string(10000, 'c');
  response.chunked = true;
  // 10000 bytes make ten chunks of 999 and one of 10. The head does not announce the total, yet
  // the capacity must still end at the exact length.
  response.chunk_size = 999;
  Serve("/chunked", response);
  EXPECT_EQ(200, Get("/chunked"));
  EXPECT_EQ(10000, client_.GetLength());
  EXPECT_EQ(10000, client_.GetCapacity());
  EXPECT_EQ(response.body, Body());
}

// Three bytes and then four give a body of seven. Reset drops body, status and headers, but the
// client stays open and can send the next request at once.
TEST_F(HttpClientTest, RequestAppendsUntilReset) {
  Serve("/one", "abc");
  Serve("/two", "defg");
  ASSERT_EQ(200, Get("/one"));
  ASSERT_EQ(200, Get("/two"));
  EXPECT_EQ("abcdefg", Body());
  client_.Reset();
  EXPECT_EQ(0, client_.GetLength());
  EXPECT_EQ(0, client_.GetStatus());
  EXPECT_TRUE(Headers().empty());
  ASSERT_EQ(200, Get("/two"));
  EXPECT_EQ("defg", Body());
}

TEST_F(HttpClientTest, RecordsNameBlankValueHeadersInOrder) {
  ServeRaw("/heads",
           "HTTP/1.1 200 OK\r\n"
           "X-First: a\r\n"
           "X-Tight:b\r\n"
           "X-Time: 12:30:00\r\n"
           "X-Empty: \r\n"
           "X-Two:  two blanks\r\n"
           "Content-Length: 2\r\n"
           "\r\n"
           "ok");
  ASSERT_EQ(200, Get("/heads"));
  EXPECT_EQ("ok", Body());
  // Names and values alternate in one flat list. A line counts only if it has a colon followed by
  // a blank, so X-Tight is missing. The split is at the first such pair: the time keeps its
  // colons, and X-Two keeps its second blank.
  std::vector<std::string> expected = {"X-First",        "a", "X-Time", "12:30:00",
                                       "X-Empty",        "",  "X-Two",  " two blanks",
                                       "Content-Length", "2"};
  EXPECT_EQ(expected, Headers());
}

// The headers of the 100 response must not be mixed with those of the final one, so X-Interim does
// not appear.
TEST_F(HttpClientTest, InterimResponseIsSkipped) {
  ServeRaw("/interim",
           "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
           "HTTP/1.1 200 OK\r\nX-Final: 2\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_EQ(200, Get("/interim"));
  EXPECT_EQ("ok", Body());
  EXPECT_EQ((std::vector<std::string>{"X-Final", "2", "Content-Length", "2"}), Headers());
}

// A raw head of exactly `size` bytes: status line, one padding header, Content-Length, end.
std::string HeadOfSize(size_t size) {
  std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
  std::string end = "\r\nContent-Length: 2\r\n\r\n";
  // The size must be at least the 47 bytes of the fixed parts, or the unsigned subtraction wraps.
  // A head of 1023 bytes gets 976 padding letters.
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST_F(HttpClientTest, HeadOver1024BytesRecordsNoHeader) {
  struct Case {
    size_t head;
    bool recorded;
  };
  // The head and a terminating zero must fit in 1024 bytes.
  const Case cases[] = {{200, true}, {1023, true}, {1024, false}, {3000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    ServeRaw("/big", HeadOfSize(c.head) + "ok");
    client_.Reset();
    // A head that is too long costs only the headers. The request itself still succeeds with its
    // full body.
    ASSERT_EQ(200, Get("/big"));
    EXPECT_EQ("ok", Body());
    // Two headers make four entries, a name and a value each. Past the limit none is kept, not
    // even a header that lies within the first 1024 bytes.
    EXPECT_EQ(c.recorded ? 4u : 0u, Headers().size());
  }
}

TEST_F(HttpClientTest, IsGzipReadsTheFirstContentEncoding) {
  struct Case {
    httpd::HeaderList headers;
    bool gzip;
  };
  // Case does not matter in names or values, and gzip or x-gzip may stand anywhere in the list.
  // Only the first Content-Encoding header is read, so identity followed by a second header with
  // gzip gives false.
  const Case cases[] = {
      {{{"Content-Encoding", "gzip"}}, true},
      {{{"content-encoding", "GZIP, deflate"}}, true},
      {{{"CONTENT-ENCODING", "deflate, x-GZip"}}, true},
      {{{"Content-Encoding", "deflate"}}, false},
      {{{"X-Other", "gzip"}}, false},
      {{}, false},
      {{{"Content-Encoding", "identity"}, {"Content-Encoding", "gzip"}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    HttpResponse response;
    response.headers = cases[i].headers;
    // The body is not gzip at all, and the request still succeeds: IsGzip goes by the headers, and
    // Request does not decode.
    response.body = "x";
    Serve("/enc", response);
    client_.Reset();
    ASSERT_EQ(200, Get("/enc"));
    EXPECT_EQ(cases[i].gzip, client_.IsGzip());
  }
}

TEST_F(HttpClientTest, FetchDecompressesGzipBodies) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\r\n";
  // Decoding must give the same text whether the compressed body comes with a length or in chunks
  // of 500 bytes.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    HttpResponse response;
    response.body = text;
    response.gzip = true;
    response.chunked = chunked;
    response.chunk_size = 500;
    Serve("/gz", response);
    uint8_t* out = nullptr;
    int32_t length = -1;
    ASSERT_EQ(1,
              HttpFetch(&client_, server_.Url("/gz").c_str(), &out, &length, kTimeout, nullptr, 0));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(text, std::string(reinterpret_cast<char*>(out), length));
    EXPECT_EQ(0, out[length]);
    // The caller owns the buffer and frees it with delete[].
    delete[] out;
    // HttpFetch always resets the client.
    EXPECT_EQ(0, client_.GetLength());
    EXPECT_EQ(0, client_.GetStatus());
    EXPECT_TRUE(Headers().empty());
  }
}

TEST_F(HttpClientTest, FetchFailsOnBadOrEmptyGzip) {
  // The second body is valid gzip of an empty text. Gzip2A accepts that, but HttpFetch counts an
  // empty result as a failure. The third keeps the 10-byte gzip header and only two bytes after
  // it.
  const std::string bodies[] = {"not gzip at all", httpd::GzipEncode(""),
                                httpd::GzipEncode("truncated body").substr(0, 12)};
  for (const auto& body : bodies) {
    HttpResponse response;
    response.headers = {{"Content-Encoding", "gzip"}};
    response.body = body;
    Serve("/badgz", response);
    uint8_t* out = reinterpret_cast<uint8_t*>(&response);  // must be cleared
    int32_t length = -1;
    EXPECT_EQ(
        0, HttpFetch(&client_, server_.Url("/badgz").c_str(), &out, &length, kTimeout, nullptr, 0));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, length);
    EXPECT_EQ(0, client_.GetLength());
  }
}

// A body that is not gzip is handed over as a copy owned by the caller, so it stays valid although
// HttpFetch has already reset the client.
TEST_F(HttpClientTest, FetchCopiesPlainBodyWithATerminatingZero) {
  Serve("/five", "hello");
  uint8_t* out = nullptr;
  int32_t length = 0;
  ASSERT_EQ(1,
            HttpFetch(&client_, server_.Url("/five").c_str(), &out, &length, kTimeout, nullptr, 0));
  EXPECT_EQ(5, length);
  EXPECT_EQ(0, std::memcmp(out, "hello", 6));  // six bytes, the last one 0
  delete[] out;
  EXPECT_EQ(0, client_.GetLength());
}

TEST_F(HttpClientTest, FetchLeavesNoBufferOnFailure) {
  uint8_t* out = nullptr;
  // Starts at a value other than 0 to show that a failure clears it.
  int32_t length = 7;
  EXPECT_EQ(
      0, HttpFetch(&client_, server_.Url("/missing").c_str(), &out, &length, kTimeout, nullptr, 0));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, length);
  EXPECT_EQ(
      0, HttpFetch(nullptr, server_.Url("/missing").c_str(), &out, &length, kTimeout, nullptr, 0));
  // Without a place for the buffer the call fails, just as it does above without a client.
  EXPECT_EQ(0, HttpFetch(&client_, server_.Url("/missing").c_str(), nullptr, &length, kTimeout,
                         nullptr, 0));
}

TEST_F(HttpClientTest, BodyLengthChoosesPostOrGet) {
  Serve("/cmd", "done");
  struct Case {
    const char* body;
    int32_t length;
    const char* method;
    const char* sent;
  };
  // The command is 10 bytes long: a control byte, eight characters and another control byte. The
  // literal is split after \x02 because the A and C that follow are hex digits and would be read
  // as part of the escape. The other rows show that a length of 0 or less means GET, even when a
  // body is given.
  const Case cases[] = {
      {"\x02"
       "AC2{key}\x03",
       10, "POST",
       "\x02"
       "AC2{key}\x03"},
      {"abc", 0, "GET", ""},
      {nullptr, 0, "GET", ""},
      {"abc", -1, "GET", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    server_.ClearRequests();
    client_.Reset();
    ASSERT_EQ(200, client_.Request(server_.Url("/cmd").c_str(), nullptr, nullptr, kTimeout, c.body,
                                   c.length));
    auto requests = server_.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(c.method, requests[0].method);
    EXPECT_EQ(11, requests[0].version);
    // The length is raised to at least 0 first, since -1 would turn into a huge size in the string
    // constructor.
    EXPECT_EQ(std::string(c.sent, c.length > 0 ? c.length : 0), requests[0].body);
    // Nothing that the caller did not ask for besides the host and the length.
    EXPECT_FALSE(requests[0].HasHeader("Accept"));
    EXPECT_FALSE(requests[0].HasHeader("Expect"));
    EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
    EXPECT_TRUE(requests[0].HasHeader("Host"));
  }
  // A body length without a body fails before anything is sent.
  server_.ClearRequests();
  // The length 5 asks for a POST, but there are no bytes to send, so the call must fail and not
  // fall back to GET.
  EXPECT_EQ(0,
            client_.Request(server_.Url("/cmd").c_str(), nullptr, nullptr, kTimeout, nullptr, 5));
  EXPECT_EQ(0u, server_.RequestCount());
}

TEST_F(HttpClientTest, LargePostBodyIsSentWhole) {
  Serve("/cmd", "done");
  std::string body(300000, 'b');
  ASSERT_EQ(200, client_.Request(server_.Url("/cmd").c_str(), nullptr, nullptr, kTimeout,
                                 body.data(), static_cast<int32_t>(body.size())));
  ASSERT_EQ(1u, server_.RequestCount());
  // Every byte is the same, so this comparison proves that all 300000 arrived, not their order.
  EXPECT_EQ(body, server_.Requests()[0].body);
}

// Setting a name again replaces the value but keeps its place, so QEL-COOKIE stays first. Names
// are compared with case. An empty name, a value with a line break and a name with a colon are
// dropped, while an empty value is kept and sent.
TEST_F(HttpClientTest, RequestHeadersGoInTheOrderFirstSet) {
  client_.SetHeader("QEL-COOKIE", "first");
  client_.SetHeader("X-Second", "2");
  client_.SetHeader("qel-cookie", "other case is another name");
  client_.SetHeader("QEL-COOKIE", "replaced");
  client_.SetHeader("", "ignored");
  client_.SetHeader("X-Injected", "a\r\nX-Evil: 1");
  client_.SetHeader("X-Bad:Name", "b");
  client_.SetHeader("Content-Type", "text/plain");
  client_.SetHeader("X-Empty", "");
  const std::vector<std::string> expected = {
      "QEL-COOKIE",   "replaced",   "X-Second", "2", "qel-cookie", "other case is another name",
      "Content-Type", "text/plain", "X-Empty",  ""};
  EXPECT_EQ(expected, client_.GetRequestHeaders());

  Serve("/h", "ok");
  // Length 0 sends a GET and 3 a POST with "abc". The headers were set once before the loop, so
  // they must also outlast Reset.
  for (int32_t length : {0, 3}) {
    server_.ClearRequests();
    client_.Reset();
    ASSERT_EQ(
        200, client_.Request(server_.Url("/h").c_str(), nullptr, nullptr, kTimeout, "abc", length));
    auto request = server_.Requests().at(0);
    std::vector<std::string> sent;
    for (const auto& header : request.headers) {
      // The client adds these two itself. Anything else it added would end up in the list and fail
      // the comparison.
      if (header.first != "Host" && header.first != "Content-Length") {
        sent.push_back(header.first);
        sent.push_back(header.second);
      }
    }
    EXPECT_EQ(expected, sent);
    EXPECT_FALSE(request.HasHeader("X-Evil"));
  }
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreRequested) {
  const std::string port = std::to_string(server_.port());
  // These URLs use the live server's port, so an attempt to connect would be counted even if the
  // request then failed.
  const std::string urls[] = {"ftp://127.0.0.1:" + port + "/file",
                              "FTP://127.0.0.1:" + port + "/file",
                              "gopher://127.0.0.1:" + port + "/",
                              "file:///etc/hostname",
                              "127.0.0.1:" + port + "/no-scheme",
                              "",
                              "http://",
                              "http:///path"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(0, client_.Request(url.c_str(), nullptr, nullptr, kTimeout, nullptr, 0));
  }
  EXPECT_EQ(0, client_.Request(nullptr, nullptr, nullptr, kTimeout, nullptr, 0));
  // Counting connections and not requests shows that the URLs were refused before any contact.
  EXPECT_EQ(0u, server_.ConnectionCount());
}

TEST_F(HttpClientTest, HttpsUrlIsRequestedOverTls) {
  Serve("/secure", "plain");
  // The loopback server speaks plain HTTP: the TLS handshake fails, and no request arrives.
  std::string url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/secure";
  // A request sent as plain HTTP would have found the route and returned 200.
  EXPECT_EQ(0, client_.Request(url.c_str(), nullptr, nullptr, kTimeout, nullptr, 0));
  EXPECT_EQ(0u, server_.RequestCount());
}

TEST_F(HttpClientTest, HttpUrlOnPort443IsRequestedOverTls) {
  // A plain server on port 443 of a loopback address of its own (binding it needs root).
  httpd::HttpServerOptions options;
  options.address = "127.0.0.77";
  options.port = 443;
  // The handler would answer any plain request with the default status 200, so the 0 below can
  // only come from not speaking HTTP.
  CHttpServer port443([](const HttpRequest&) { return HttpResponse(); }, options);
  // Where the port cannot be bound, the test is skipped and not failed.
  if (!port443.Start()) GTEST_SKIP() << "port 443 cannot be bound here";
  EXPECT_EQ(0, client_.Request("http://127.0.0.77:443/x", nullptr, nullptr, kTimeout, nullptr,
                               0));
  EXPECT_EQ(1u, port443.ConnectionCount());  // connected, but spoke TLS instead of HTTP
  EXPECT_EQ(0u, port443.RequestCount());
}

TEST_F(HttpClientTest, ReceiveTimeoutEndsASlowResponse) {
  HttpResponse slow;
  slow.body = "late";
  slow.delay = 2s;
  Serve("/slow", slow);
  Serve("/fast", "abc");
  ASSERT_EQ(200, Get("/fast"));
  // 300 ms is far below the server's delay of 2 s. The failed request adds nothing to the "abc"
  // from before, which is why the next success gives "abcabc".
  EXPECT_EQ(0, Get("/slow", 300));
  EXPECT_EQ(0, client_.GetStatus());
  EXPECT_EQ("abc", Body());
  // The client is usable afterwards.
  ASSERT_EQ(200, Get("/fast", 300));
  EXPECT_EQ("abcabc", Body());
}

// A server that sends its answer a byte at a time, each well within the time-out, is cut off
// once the whole request has lasted the time-out: the deadline bounds the request, not the
// wait for its next byte.
TEST_F(HttpClientTest, TimeOutBoundsAWholeAnswerThatTrickles) {
  struct Case {
    const char* what;
    bool head_first;  // the head arrives at once, then the body trickles
  } cases[] = {{"the body trickles", true}, {"the head trickles", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n";
    const std::string answer = head + std::string(400, 'x');
    // Shared, because the server's answer and the writer thread both use the stream.
    auto stream = std::make_shared<httpd::CHttpStream>();
    HttpResponse trickle;
    // Whatever is not sent here at once must come through the stream: the body alone, or the head
    // and the body.
    trickle.raw = c.head_first ? head : std::string();
    trickle.stream = stream;
    Serve("/trickle", trickle);
    // Counted by the writer thread and read by the test while the writer may still be running,
    // hence atomic.
    std::atomic<int> written{0};
    // The writer needs a thread of its own because Get blocks the test until the client gives up.
    std::thread writer([&] {
      // Nothing is written before the server has connected the stream to the request. If that does
      // not happen within 5 s, the thread ends.
      if (!stream->WaitAttached(5s)) return;
      // 20 ms a byte: 400 bytes take 8 s, the client's time-out is 300 ms.
      for (size_t i = c.head_first ? head.size() : 0; i < answer.size(); ++i) {
        // A failed write ends the loop, so the thread does not go on for the full 8 s once the
        // connection is gone.
        if (!stream->Write(answer.substr(i, 1))) return;
        ++written;
        std::this_thread::sleep_for(20ms);
      }
      stream->Finish();
    });
    client_.Reset();
    EXPECT_EQ(0, Get("/trickle", 300));
    const int when_cut = written.load();
    EXPECT_FALSE(stream->IsClosed() && when_cut == static_cast<int>(answer.size()));
    // About 15 bytes fit into 300 ms at 20 ms each. The limit of 100, about 2 s, leaves room for a
    // slow machine and is still far from the whole answer.
    EXPECT_LT(when_cut, 100);  // returned long before the answer was whole
    EXPECT_EQ(0, client_.GetStatus());
    // When the head came first, some body bytes had already arrived, and they must not remain in
    // the buffer.
    EXPECT_EQ(0, client_.GetLength());
    EXPECT_TRUE(stream->WaitClosed(5s));  // the client dropped the connection
    writer.join();
  }
  // The client is usable afterwards.
  Serve("/fast", "abc");
  client_.Reset();
  EXPECT_EQ(200, Get("/fast", 300));
}

// A time-out of 0 means no limit, not an immediate failure, so the answer that comes after 200 ms
// is still received.
TEST_F(HttpClientTest, ZeroTimeoutWaitsForTheServer) {
  HttpResponse slow;
  slow.body = "late";
  slow.delay = 200ms;
  Serve("/slow", slow);
  EXPECT_EQ(200, Get("/slow", 0));
  EXPECT_EQ("late", Body());
}

TEST_F(HttpClientTest, BrokenResponsesFail) {
  // One body has 5 of its promised 100 bytes, and one chunk has 3 of its 5. What had arrived by
  // then must be discarded, together with the headers.
  const std::string raws[] = {
      "",  // the connection closes without an answer
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
      "garbage that is no HTTP\r\n\r\n",
  };
  for (const auto& raw : raws) {
    SCOPED_TRACE(raw);
    ServeRaw("/broken", raw);
    client_.Reset();
    EXPECT_EQ(0, Get("/broken"));
    EXPECT_EQ(0, client_.GetStatus());
    EXPECT_EQ(0, client_.GetLength());
    EXPECT_TRUE(Headers().empty());
  }
}

// With neither a length nor chunks, the closing connection marks the end of the body. The same
// close is an error when a Content-Length promised more.
TEST_F(HttpClientTest, BodyEndingWithTheConnectionSucceeds) {
  ServeRaw("/old", "HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nuntil the end");
  ASSERT_EQ(200, Get("/old"));
  EXPECT_EQ("until the end", Body());
}

TEST_F(HttpClientTest, RefusedConnectionFails) {
  // Nothing listens on this loopback address (the server is bound to 127.0.0.1 only).
  std::string url = "http://127.0.0.2:" + std::to_string(server_.port()) + "/x";
  EXPECT_EQ(0, client_.Request(url.c_str(), nullptr, nullptr, kTimeout, nullptr, 0));
}

// Each request must leave the connection open and ready for the next, so three of them count as
// one connection.
TEST_F(HttpClientTest, RequestsReuseTheConnection) {
  Serve("/a", "1");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(200, Get("/a"));
  EXPECT_EQ(1u, server_.ConnectionCount());
}

TEST_F(HttpClientTest, LongUrlIsCutAt2047Bytes) {
  std::string base = server_.Url("/");
  // Makes the whole URL 3000 bytes long, whatever the port adds to the base.
  std::string path(3000 - base.size(), 'p');
  std::string url = base + path;
  // The route has only the part that survives the cut, so a longer target would get a 404. With a
  // base of 22 bytes that is the slash and 2025 letters.
  Serve("/" + path.substr(0, kMaxUrlLength - base.size()), "cut");
  ASSERT_EQ(200, client_.Request(url.c_str(), nullptr, nullptr, kTimeout, nullptr, 0));
  EXPECT_EQ("cut", Body());
  // The base already includes the slash that begins the target, hence the extra 1.
  EXPECT_EQ(kMaxUrlLength - base.size() + 1, server_.Requests().at(0).target.size());
}

TEST_F(HttpClientTest, UnsafeUrlBytesAreEncoded) {
  // Routes are looked up by the target as sent, so blanks must arrive encoded. The semicolon stays
  // as it is, because CIDs contain it.
  Serve("/a%20b?CID=x;y%20z", "ok");
  std::string url = server_.Url("/a b?CID=x;y z");
  ASSERT_EQ(200, client_.Request(url.c_str(), nullptr, nullptr, kTimeout, nullptr, 0));
  EXPECT_EQ("/a%20b?CID=x;y%20z", server_.Requests().at(0).target);
}

TEST_F(HttpClientTest, SystemProxyCarriesTheRequest) {
  // A proxy receives the full URL as the request target, so the route is stored under it. Nothing
  // listens at that address, so the answer can only come through the proxy.
  Serve("http://127.0.0.2:9/via-proxy?x=1", "proxied");
  setenv("http_proxy", server_.Url("").c_str(), 1);
  ASSERT_EQ(200, client_.Request("http://127.0.0.2:9/via-proxy?x=1", nullptr, nullptr, kTimeout,
                                 nullptr, 0));
  EXPECT_EQ("proxied", Body());
  // no_proxy sends it straight to the address, where nothing listens.
  setenv("no_proxy", "127.0.0.2", 1);
  client_.Reset();
  EXPECT_EQ(0, client_.Request("http://127.0.0.2:9/via-proxy?x=1", nullptr, nullptr, kTimeout,
                               nullptr, 0));
  // Still the one request from before: the second did not pass through the proxy.
  EXPECT_EQ(1u, server_.RequestCount());
  // The environment belongs to the whole process, so it is restored for later tests, and SetUp
  // clears both names as well.
  unsetenv("http_proxy");
  unsetenv("no_proxy");
}

TEST_F(HttpClientTest, ClosedClientRequestsNothing) {
  Serve("/a", "1");
  ASSERT_EQ(200, Get("/a"));
  client_.Close();
  EXPECT_EQ(nullptr, client_.GetData());
  EXPECT_EQ(0, client_.GetLength());
  EXPECT_EQ(0, client_.GetCapacity());
  // A closed client and one that was never opened both refuse with 0. Open makes the closed one
  // usable again.
  EXPECT_EQ(0, Get("/a"));
  CHttpClient never_opened;
  EXPECT_EQ(
      0, never_opened.Request(server_.Url("/a").c_str(), nullptr, nullptr, kTimeout, nullptr, 0));
  ASSERT_EQ(1, client_.Open());
  EXPECT_EQ(200, Get("/a"));
  // One connection from before Close and one after Open. The refused requests in between made
  // none.
  EXPECT_EQ(2u, server_.ConnectionCount());  // a reopened client connects anew
}

TEST_F(HttpClientTest, UserNameSendsBasicCredentials) {
  Serve("/auth", "in");
  ASSERT_EQ(200,
            client_.Request(server_.Url("/auth").c_str(), "user", "secret", kTimeout, nullptr, 0));
  // The Base64 form of "user:secret".
  EXPECT_EQ("Basic dXNlcjpzZWNyZXQ=", server_.Requests().at(0).Header("Authorization"));
  server_.ClearRequests();
  // An empty user name counts as none, so no Authorization header is sent.
  ASSERT_EQ(200, client_.Request(server_.Url("/auth").c_str(), "", "", kTimeout, nullptr, 0));
  EXPECT_FALSE(server_.Requests().at(0).HasHeader("Authorization"));
}

// ---- the pure parts ----------------------------------------------------------------------

TEST(PrepareHttpTargetTest, SchemesPortsAndTls) {
  struct Case {
    const char* url;
    bool ok;
    const char* prepared;
    bool tls;
    uint16_t port;
    const char* path;
  };
  // Port 443 forces https, and a scheme's default port is left out of the result. The user part
  // and the fragment are dropped, and a missing path becomes "/". Blanks around the URL are
  // trimmed, but one that ends a query is kept as %20, while one that ends a path is not.
  const Case cases[] = {
      {"http://127.0.0.1:8080/a/b?c=d", true, "http://127.0.0.1:8080/a/b?c=d", false, 8080,
       "/a/b?c=d"},
      {"http://127.0.0.1:443/x", true, "https://127.0.0.1/x", true, 443, "/x"},
      {"https://127.0.0.1:8443/x", true, "https://127.0.0.1:8443/x", true, 8443, "/x"},
      {"https://127.0.0.1/x", true, "https://127.0.0.1/x", true, 443, "/x"},
      {"HTTP://127.0.0.1/", true, "http://127.0.0.1/", false, 80, "/"},
      {"http://127.0.0.1", true, "http://127.0.0.1/", false, 80, "/"},
      {"http://u:p@127.0.0.1/x#frag", true, "http://127.0.0.1/x", false, 80, "/x"},
      {"  http://127.0.0.1/a b ", true, "http://127.0.0.1/a%20b", false, 80, "/a%20b"},
      {"http://127.0.0.1/q?a= ", true, "http://127.0.0.1/q?a=%20", false, 80, "/q?a=%20"},
      {"http://127.0.0.1/\xC3\xA9", true, "http://127.0.0.1/%C3%A9", false, 80, "/%C3%A9"},
      {"ftp://127.0.0.1/x", false, "", false, 0, ""},
      {"mailto:a@b", false, "", false, 0, ""},
      {"127.0.0.1/x", false, "", false, 0, ""},
      {"http://127.0.0.1:99999/", false, "", false, 0, ""},
      {"", false, "", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpTarget target;
    ASSERT_EQ(c.ok, PrepareHttpTarget(c.url, &target));
    // After a refusal the target's contents are not checked, so callers should not rely on them.
    if (!c.ok) continue;
    EXPECT_EQ(c.prepared, target.url);
    EXPECT_EQ(c.tls, target.tls);
    EXPECT_EQ(c.port, target.port);
    EXPECT_EQ(c.path, target.path_and_query);
  }
}

TEST(PrepareHttpTargetTest, LengthLimits) {
  // The base has 17 bytes. The first URL, 3017 bytes, is simply cut. In the second, 2029 letters
  // bring it to 2046 bytes, so the two-byte character would straddle the limit and goes entirely.
  // Encoding comes after the cut: 1000 blanks fit at first but grow to 3000 bytes, and that fails
  // instead of being cut again.
  HttpTarget target;
  std::string base = "http://127.0.0.1/";
  std::string url = base + std::string(3000, 'a');
  ASSERT_TRUE(PrepareHttpTarget(url, &target));
  EXPECT_EQ(url.substr(0, kMaxUrlLength), target.url);
  // A two-byte character across the limit is dropped whole.
  url = base + std::string(kMaxUrlLength - base.size() - 1, 'a') + "\xC3\xA9" + "tail";
  ASSERT_TRUE(PrepareHttpTarget(url, &target));
  EXPECT_EQ(std::string::npos, target.url.find('%'));
  EXPECT_EQ(kMaxUrlLength - 1, target.url.size());
  // Encoding that takes the URL past the limit fails.
  EXPECT_FALSE(PrepareHttpTarget(base + std::string(1000, ' ') + "x", &target));
  // Host names: 255 bytes at most.
  EXPECT_TRUE(PrepareHttpTarget("http://" + std::string(255, 'h') + "/", &target));
  EXPECT_FALSE(PrepareHttpTarget("http://" + std::string(256, 'h') + "/", &target));
}

TEST(ParseResponseHeadTest, LinesAndLimit) {
  struct Case {
    std::string raw;
    bool ok;
    std::vector<std::string> headers;
  };
  // A line counts only once a CR ends it, and a lone CR is enough. It needs a name, a colon and a
  // blank, so the status line, "A:1", ": 2" and "C:" add nothing. Parsing stops at the empty line.
  // The last row has 6 + 1018 = 1024 bytes and is refused whole, although its first line is
  // complete.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n", true, {"A", "1", "B", "2"}},
      {"HTTP/1.1 200 OK\r\nA:1\r\n: 2\r\nC:\r\nD: \r\n\r\n", true, {"D", ""}},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n\r\nB: after the end\r\n", true, {"A", "1"}},
      {"HTTP/1.1 200 OK\r\nA: 1\r\nB: no CR follows", true, {"A", "1"}},
      {"HTTP/1.1 200 OK\rA: lone CR\rB: x\r\r", true, {"A", "lone CR", "B", "x"}},
      {"HTTP/1.1 200 OK\r\nT: 1:2: 3\r\n\r\n", true, {"T", "1:2: 3"}},
      {"", true, {}},
      {std::string(1023, 'x'), true, {}},
      {"A: 1\r\n" + std::string(1018, 'x'), false, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // The entry already present must survive in every row: headers are appended, and a refused
    // head leaves the list as it was.
    std::vector<std::string> headers = {"kept"};
    EXPECT_EQ(cases[i].ok, ParseResponseHead(cases[i].raw, &headers));
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), cases[i].headers.begin(), cases[i].headers.end());
    EXPECT_EQ(expected, headers);
  }
}

}  // namespace
}  // namespace msgproxy

namespace msgproxy {
namespace {

TEST_F(HttpClientTest, AbortEndsARequestInProgressAndRefusesLaterOnes) {
  HttpResponse slow;
  slow.body = "late";
  slow.delay = std::chrono::seconds(60);  // far beyond the test; Stop cuts it short
  Serve("/slow", slow);
  // Request returns 0 or 200, so -1 means that it has not returned yet.
  std::atomic<int32_t> status{-1};
  // The time-out of 0 sets no limit, so the client would not give up by itself, and only Abort can
  // end the wait early.
  std::thread request([&] { status = Get("/slow", 0); });
  // Waits until the server has the request, so that Abort meets one in progress and not one still
  // to begin.
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(5)));
  client_.Abort();
  EXPECT_TRUE(test::WaitUntil([&] { return status.load() != -1; }));
  request.join();
  EXPECT_EQ(0, status.load());
  Serve("/page", "body");
  EXPECT_EQ(0, Get("/page"));  // until Close
  // The page has a route by now, so the 0 comes from the client refusing. The count stays at the
  // one slow request.
  EXPECT_EQ(1u, server_.RequestCount());
  client_.Close();
  ASSERT_EQ(1, client_.Open());
  EXPECT_EQ(200, Get("/page"));
}

}  // namespace
}  // namespace msgproxy
