/*
 * Tests CHttpServer over real loopback connections, in many places by comparing the exact bytes it
 * sends. A test gives the server a handler that returns a prepared HttpResponse, starts it and
 * talks to it through LoopbackClient, which gathers what arrives until Take empties it; ReadUntil
 * followed by Take therefore checks one response at a time. CHttpClient serves where the answer
 * matters more than its bytes. For streamed responses the handler and the test share a
 * CHttpStream, which the test writes to while the connection is open.
 */
#include "httpd/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "httpd/gzip_body.h"
#include "support/loopback_peer.h"
#include "support/test_support.h"
#include "transport/http/gzip2a.h"
#include "transport/http/http_client.h"

namespace msgproxy::httpd {
namespace {

using namespace std::chrono_literals;

using test::LoopbackClient;

HttpResponse Text(const std::string& body, HeaderList headers = {}) {
  HttpResponse response;
  response.body = body;
  response.headers = std::move(headers);
  return response;
}

TEST(HttpServerTest, PicksFreePortsAndRefusesATakenOne) {
  CHttpServer first, second;
  // The port reads 0 until Start has bound one.
  EXPECT_EQ(0, first.port());
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  EXPECT_NE(0, first.port());
  EXPECT_NE(first.port(), second.port());
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(first.port()) + "/x", first.Url("/x"));
  HttpServerOptions taken;
  // The first server still listens on this port, so a third one that asks for it by number has to
  // fail.
  taken.port = first.port();
  CHttpServer third(nullptr, taken);
  EXPECT_FALSE(third.Start());
  HttpServerOptions not_an_address;
  not_an_address.address = "not an address";
  EXPECT_FALSE(CHttpServer(nullptr, not_an_address).Start());
}

TEST(HttpServerTest, RecordsRequestsInOrderWithTheirFields) {
  CHttpServer server([](const HttpRequest&) { return Text("ok"); });
  ASSERT_TRUE(server.Start());
  LoopbackClient one(server.port());
  ASSERT_TRUE(
      one.Send("POST /first?a=1 HTTP/1.1\r\nB: 1\r\nA: 2\r\nb: 3\r\nContent-Length: 4\r\n"
               "\r\nbody"));
  // Reading the first answer before the second client connects fixes the order of the two records
  // and the connection numbers 1 and 2.
  ASSERT_TRUE(one.ReadUntil("ok"));
  LoopbackClient two(server.port());
  ASSERT_TRUE(two.Send("GET /second HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(server.WaitForRequests(2, 5s));

  auto requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/first?a=1", requests[0].target);
  EXPECT_EQ(11, requests[0].version);
  // Headers keep their order, their spelling and their duplicates; nothing is merged or sorted.
  EXPECT_EQ((HeaderList{{"B", "1"}, {"A", "2"}, {"b", "3"}, {"Content-Length", "4"}}),
            requests[0].headers);
  EXPECT_EQ("body", requests[0].body);
  EXPECT_EQ(1u, requests[0].connection);
  // The lookup ignores case and takes the first match, so "b" finds "B: 1" and not "b: 3".
  EXPECT_EQ("1", requests[0].Header("b"));
  EXPECT_EQ("GET", requests[1].method);
  EXPECT_EQ(10, requests[1].version);
  EXPECT_EQ(2u, requests[1].connection);
  EXPECT_EQ(2u, server.ConnectionCount());
  server.ClearRequests();
  EXPECT_EQ(0u, server.RequestCount());
}

TEST(HttpServerTest, KeepsConnectionsAsTheClientAsks) {
  struct Case {
    const char* request;
    const char* response;
    bool kept;
  };
  // The server names the connection's fate only where it departs from the default of the HTTP
  // version: "close" for a 1.1 client that asked for it, "keep-alive" for a 1.0 client that asked
  // for it. The other two cases carry no Connection header.
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-H: v\r\nContent-Length: 5\r\n\r\nhello", true},
      {"GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-H: v\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", false},
      {"GET /a HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nX-H: v\r\nContent-Length: 5\r\n\r\nhello",
       false},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nX-H: v\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello",
       true},
  };
  CHttpServer server([](const HttpRequest&) { return Text("hello", {{"X-H", "v"}}); });
  ASSERT_TRUE(server.Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    LoopbackClient client(server.port());
    // A second round on the same client proves that the connection was kept. Where it should
    // close, one round is followed by a read to the end, which succeeds only when the server hangs
    // up.
    for (int round = 0; round < (c.kept ? 2 : 1); ++round) {
      ASSERT_TRUE(client.Send(c.request));
      ASSERT_TRUE(client.ReadUntil("hello"));
      EXPECT_EQ(c.response, client.Take());
    }
    if (!c.kept) {
      EXPECT_TRUE(client.ReadToEnd());
    }
  }
}

TEST(HttpServerTest, ChunkedBodyForHttp11AndLengthForHttp10) {
  // Declared before the server because the handler refers to it: locals are destroyed in reverse
  // order, so the server goes first.
  HttpResponse response = Text("abcdefghij");
  response.chunked = true;
  // Ten bytes in chunks of four give chunks of 4, 4 and 2, followed by the empty chunk that ends
  // the body.
  response.chunk_size = 4;
  CHttpServer server([&](const HttpRequest&) { return response; });
  ASSERT_TRUE(server.Start());
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntil("0\r\n\r\n"));
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nabcd\r\n4\r\nefgh\r\n2\r\nij\r\n0\r\n\r\n",
      client.Take());
  LoopbackClient old(server.port());
  // HTTP/1.0 has no chunked coding, so the same response object goes out with a Content-Length
  // instead.
  ASSERT_TRUE(old.Send("GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(old.ReadToEnd());
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabcdefghij", old.received());
}

TEST(HttpServerTest, TricklesAResponseInPiecesAndKeepsTheConnection) {
  HttpResponse response = Text("abcdefghij");
  // The whole response is 49 bytes: 17 for the status line, 20 for the length header, 2 for the
  // blank line and 10 for the body. It does not fit into one piece of 20, and the pause leaves
  // time to see it incomplete.
  response.trickle_bytes = 20;
  response.trickle_pause = 300ms;
  CHttpServer server([&](const HttpRequest&) { return response; });
  ASSERT_TRUE(server.Start());
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcdefghij";
  LoopbackClient client(server.port());
  // The second round shows that the connection survives a trickled response.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.ReadUntil("HTTP"));
    EXPECT_LT(client.received().size(), whole.size()) << "the first piece came alone";
    ASSERT_TRUE(client.ReadUntil("abcdefghij", 30s));
    EXPECT_EQ(whole, client.Take());
  }
}

TEST(HttpServerTest, APeerThatGoesAwayEndsATrickle) {
  HttpResponse response = Text(std::string(1000, 'x'));
  response.trickle_bytes = 1;
  response.trickle_pause = 20ms;
  CHttpServer server([&](const HttpRequest&) { return response; });
  ASSERT_TRUE(server.Start());
  {
    // The client lives only in this block. Its end closes the connection while most of the body is
    // still unsent.
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.ReadUntil("HTTP/1.1 200"));
  }
  // At one byte every 20 ms the 1000 bytes of the body alone would need about 20 s. Reaching zero
  // within 10 s therefore means that the server gave up the trickle when its peer left.
  EXPECT_TRUE(test::WaitUntil([&] { return server.OpenConnectionCount() == 0; }, 10s));
  server.Stop();
}

TEST(HttpServerTest, RefusesConnectsAndListensAgainOnTheSamePort) {
  CHttpServer server([](const HttpRequest&) { return Text("here"); });
  ASSERT_TRUE(server.Start());
  const uint16_t port = server.port();
  LoopbackClient open_before(port);
  ASSERT_TRUE(open_before.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(open_before.ReadUntil("here"));  // accepted, not only waiting in the backlog
  // Empties the buffer, so that the comparison with "" further down shows that nothing more was
  // sent before the close.
  open_before.Take();
  server.SetRefusing(true);
  server.SetRefusing(true);  // once is enough
  // Each probe is a new client, since only a fresh connect can tell whether the port is open.
  // Polling allows for the change taking effect after SetRefusing has returned.
  EXPECT_TRUE(test::WaitUntil([&] { return !LoopbackClient(port).connected(); }, 5s));
  // A connection kept alive from before ends too.
  EXPECT_TRUE(open_before.ReadToEnd());
  EXPECT_EQ("", open_before.received());
  server.SetRefusing(false);
  ASSERT_TRUE(test::WaitUntil([&] { return LoopbackClient(port).connected(); }, 5s));
  // A successful connect alone could come from the backlog; the answer to a request shows that the
  // server is serving again.
  LoopbackClient after(port);
  ASSERT_TRUE(after.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(after.ReadUntil("here"));
  EXPECT_EQ(port, server.port());
  server.Stop();
  server.SetRefusing(false);  // nothing after Stop
}

TEST(HttpServerTest, GzipBodyDecodesToTheOriginal) {
  std::string text(5000, 'z');
  HttpResponse response = Text(text);
  response.gzip = true;
  CHttpServer server([&](const HttpRequest&) { return response; });
  ASSERT_TRUE(server.Start());
  LoopbackClient client(server.port());
  // With HTTP/1.0 and no keep-alive the server closes after its answer, so ReadToEnd yields the
  // complete response.
  ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(client.ReadToEnd());
  std::string all = client.received();
  size_t end = all.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, end);
  // Only the head is searched, and the leading line break makes sure that the name starts a header
  // line.
  EXPECT_NE(std::string::npos, all.substr(0, end).find("\r\nContent-Encoding: gzip"));
  std::string body = all.substr(end + 4);
  uint8_t* out = nullptr;
  int32_t length = 0;
  // Gzip2A hands back an array that the caller has to release with delete[], as done below.
  ASSERT_EQ(1, Gzip2A(static_cast<int32_t>(body.size()),
                      reinterpret_cast<const uint8_t*>(body.data()), &out, &length));
  EXPECT_EQ(text, std::string(reinterpret_cast<char*>(out), length));
  delete[] out;
}

TEST(HttpServerTest, RawResponsesAndDroppedConnections) {
  CHttpServer server([](const HttpRequest& request) {
    HttpResponse response;
    if (request.target == "/drop") {
      // An empty raw answer with close set sends no byte at all: the client sees only the end of
      // the connection.
      response.raw = "";
      response.close = true;
    } else {
      // Raw bytes go out as they stand, without a head from the server, which makes it possible to
      // put an interim 100 response in front of the final one.
      response.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
    }
    return response;
  });
  ASSERT_TRUE(server.Start());
  LoopbackClient client(server.port());
  for (int round = 0; round < 2; ++round) {  // kept open after a raw answer
    ASSERT_TRUE(client.Send("GET /raw HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.ReadUntil("\r\n\r\nx"));
    EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
              client.Take());
  }
  LoopbackClient dropped(server.port());
  ASSERT_TRUE(dropped.Send("GET /drop HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(dropped.ReadToEnd());
  EXPECT_EQ("", dropped.received());
}

TEST(HttpServerTest, StreamsALongLivedHttp10Response) {
  auto stream = std::make_shared<CHttpStream>();
  EXPECT_TRUE(stream->Write("early "));  // kept until the head is out
  CHttpServer server([&](const HttpRequest&) {
    HttpResponse response;
    response.headers = {{"Content-Type", "text/plain"}};
    response.stream = stream;
    return response;
  });
  ASSERT_TRUE(server.Start());
  LoopbackClient client(server.port());
  ASSERT_TRUE(
      client.Send("POST /hpsvrmsg/conn.aspx?CID=a;b HTTP/1.0\r\nHost: h\r\nContent-Length: 3\r\n"
                  "Connection: keep-alive\r\n\r\nabc"));
  ASSERT_TRUE(stream->WaitAttached(5s));
  ASSERT_TRUE(client.ReadUntil("early "));
  // The length of a stream is not known in advance, so the head has no Content-Length. It does not
  // confirm the client's keep-alive either, as only the close can mark the end of the body.
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nearly ", client.Take());
  // The second piece is written as two literals because A, 0 and 2 are hex digits and would
  // otherwise be read as part of the escape \x02.
  for (const char* piece : {"<Result>cid</Result>\r\n",
                            "\x02"
                            "A02{x}\x03",
                            "more"}) {
    ASSERT_TRUE(stream->Write(piece));
    ASSERT_TRUE(client.ReadUntil(piece));
    EXPECT_EQ(piece, client.Take());
  }
  EXPECT_EQ("abc", server.Requests().at(0).body);
  EXPECT_EQ(1u, server.OpenConnectionCount());
  client.Close();  // the peer goes away
  // Waits for the server to notice the closed peer; only then is the next Write certain to be
  // refused.
  EXPECT_TRUE(stream->WaitClosed(5s));
  EXPECT_FALSE(stream->Write("lost"));
}

TEST(HttpServerTest, ChunkedStreamEndsWithFinish) {
  auto stream = std::make_shared<CHttpStream>();
  CHttpServer server([&](const HttpRequest&) {
    HttpResponse response;
    response.stream = stream;
    response.chunked = true;
    return response;
  });
  ASSERT_TRUE(server.Start());
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.Send("GET /s HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
  // Chunks mark the end of the body, yet the head announces a close, and the connection does end
  // after Finish.
  EXPECT_EQ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
            client.Take());
  ASSERT_TRUE(stream->Write("hello"));
  ASSERT_TRUE(client.ReadUntil("hello\r\n"));
  // One Write becomes one chunk: the size 5 in hex, the five bytes and a line break.
  EXPECT_EQ("5\r\nhello\r\n", client.Take());
  // Finish refuses further writes at once and sends the empty chunk that ends the body.
  stream->Finish();
  EXPECT_FALSE(stream->Write("after the end"));
  ASSERT_TRUE(client.ReadToEnd());
  EXPECT_EQ("0\r\n\r\n", client.received());
  EXPECT_TRUE(stream->WaitClosed(5s));
}

TEST(HttpServerTest, StreamIsTakenByOneConnectionOnly) {
  auto stream = std::make_shared<CHttpStream>();
  CHttpServer server([&](const HttpRequest&) {
    HttpResponse response;
    response.stream = stream;
    return response;
  });
  ASSERT_TRUE(server.Start());
  LoopbackClient first(server.port());
  ASSERT_TRUE(first.Send("GET / HTTP/1.0\r\n\r\n"));
  // Without this wait the second request could reach the stream first, and the roles of the two
  // clients would be swapped.
  ASSERT_TRUE(stream->WaitAttached(5s));
  LoopbackClient second(server.port());
  ASSERT_TRUE(second.Send("GET / HTTP/1.0\r\n\r\n"));
  // The connection that comes too late is closed without a single byte, not even a status line,
  // and the stream of the first goes on undisturbed.
  EXPECT_TRUE(second.ReadToEnd());
  EXPECT_EQ("", second.received());
  ASSERT_TRUE(stream->Write("x"));
  EXPECT_TRUE(first.ReadUntil("\r\n\r\nx"));
}

TEST(HttpServerTest, StopEndsConnectionsDelaysAndStreams) {
  auto stream = std::make_shared<CHttpStream>();
  CHttpServer server([&](const HttpRequest& request) {
    HttpResponse response;
    if (request.target == "/stream") {
      response.stream = stream;
    } else {
      response.body = "never sent";
      // Far longer than the test should run, so a Stop that waited for the delay would be plain to
      // see.
      response.delay = 60s;
    }
    return response;
  });
  ASSERT_TRUE(server.Start());
  LoopbackClient streaming(server.port());
  ASSERT_TRUE(streaming.Send("GET /stream HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(stream->WaitAttached(5s));
  LoopbackClient waiting(server.port());
  ASSERT_TRUE(waiting.Send("GET /slow HTTP/1.1\r\n\r\n"));
  // Stop has to find the slow request already received; otherwise the test would show nothing
  // about a pending delay.
  ASSERT_TRUE(server.WaitForRequests(2, 5s));
  // A connection that has sent no request yet, which Stop must end as well.
  LoopbackClient idle(server.port());
  ASSERT_TRUE(idle.connected());

  auto delayed_stream = std::make_shared<CHttpStream>();
  // Replaces the handler of a running server; the request below is the first to be sent after the
  // change.
  server.SetHandler([&](const HttpRequest&) {
    HttpResponse response;
    response.stream = delayed_stream;
    response.delay = 60s;
    return response;
  });
  LoopbackClient delayed(server.port());
  ASSERT_TRUE(delayed.Send("GET /delayed-stream HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(server.WaitForRequests(3, 5s));

  server.Stop();  // returns without waiting for the delays
  // The head of this response was still held back by its delay, so the stream was not attached.
  // Stop closes it all the same, so that nobody goes on waiting for it or writing to it.
  EXPECT_FALSE(delayed_stream->IsAttached());
  EXPECT_TRUE(delayed_stream->IsClosed());
  EXPECT_TRUE(stream->IsClosed());
  EXPECT_FALSE(stream->Write("x"));
  EXPECT_TRUE(streaming.ReadToEnd());
  EXPECT_TRUE(waiting.ReadToEnd());
  // The delayed body is dropped, not sent early.
  EXPECT_EQ("", waiting.received());
  EXPECT_TRUE(idle.ReadToEnd());
  EXPECT_EQ(0u, server.OpenConnectionCount());
  server.Stop();  // idempotent
}

TEST(HttpServerTest, AnswersExpectContinue) {
  CHttpServer server([](const HttpRequest& request) { return Text("got " + request.body); });
  ASSERT_TRUE(server.Start());
  LoopbackClient client(server.port());
  // The body is held back on purpose: the server has to send its interim answer on the strength of
  // the headers alone. Only then does the client send the three bytes.
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(client.Send("abc"));
  EXPECT_TRUE(client.ReadUntil("got abc"));
}

TEST(HttpServerTest, DefaultThrowingAndReplacedHandlers) {
  CHttpServer server;
  ASSERT_TRUE(server.Start());
  CHttpClient client;
  ASSERT_EQ(1, client.Open());
  // A server without a handler still takes the request, but the client reports 0 here and 200 once
  // a handler is set.
  EXPECT_EQ(0, client.Request(server.Url("/").c_str(), nullptr, nullptr, 5000, nullptr, 0));
  // The return type is spelled out because a lambda that only throws would otherwise return void
  // and not fit the handler's type.
  server.SetHandler([](const HttpRequest&) -> HttpResponse { throw std::runtime_error("x"); });
  LoopbackClient raw(server.port());
  ASSERT_TRUE(raw.Send("GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(raw.ReadToEnd());
  // rfind with position 0 tests for a prefix. The exception turns into a 500 answer, and the
  // server stays in service for the request after it.
  EXPECT_EQ(0u, raw.received().rfind("HTTP/1.0 500 Internal Server Error\r\n", 0));
  server.SetHandler([](const HttpRequest&) { return Text("now"); });
  EXPECT_EQ(200, client.Request(server.Url("/").c_str(), nullptr, nullptr, 5000, nullptr, 0));
  // The requests with no handler, the throwing one and the last one are all recorded, so the count
  // does not depend on how the handler fared.
  EXPECT_EQ(3u, server.RequestCount());
}

TEST(HttpServerTest, ServesParallelClientsOnSeveralThreads) {
  HttpServerOptions options;
  // Fewer server threads than the six clients, so connections have to share them.
  options.threads = 4;
  CHttpServer server(
      [](const HttpRequest& request) {
        HttpResponse response = Text(request.target);
        // Targets end in a digit, and the code of '0' is 48, so even digits have even codes. Of
        // the requests 0 to 24 in each thread, 13 are chunked and 12 carry a length.
        response.chunked = request.target.back() % 2 == 0;
        return response;
      },
      options);
  ASSERT_TRUE(server.Start());
  constexpr int kThreads = 6, kRequests = 25;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a client of its own. Failures are not asserted here but show up as a
      // missing count after the join.
      CHttpClient client;
      if (!client.Open()) return;
      for (int i = 0; i < kRequests; ++i) {
        std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        uint8_t* out = nullptr;
        int32_t length = 0;
        // The body must equal the target that was asked for, so an answer delivered to the wrong
        // client is not counted.
        if (HttpFetch(&client, server.Url(target).c_str(), &out, &length, 5000, nullptr, 0) &&
            std::string(reinterpret_cast<char*>(out), length) == target) {
          ++answered;
        }
        // Also right after a fetch that left the pointer null, since delete[] accepts null.
        delete[] out;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Six threads with 25 requests each make 150. Answers and recorded requests are compared
  // separately, so a repeated request would show up as well as a lost one.
  EXPECT_EQ(kThreads * kRequests, answered.load());
  EXPECT_EQ(static_cast<size_t>(kThreads * kRequests), server.RequestCount());
}

}  // namespace
}  // namespace msgproxy::httpd
