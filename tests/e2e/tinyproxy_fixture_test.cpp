// The tinyproxy fixture: a real proxy on a free loopback port that forwards requests for
// absolute URLs, logs their request lines and goes away with the fixture.
#include <gtest/gtest.h>

#include "httpd/http_server.h"
#include "support/loopback_peer.h"
#include "support/test_support.h"
#include "support/tinyproxy.h"

namespace msgproxy::test {
namespace {

TEST(TinyproxyFixtureTest, ForwardsAnAbsoluteUrlAndLogsItsRequestLine) {
  if (!TinyproxyProcess::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
  httpd::CHttpServer origin([](const httpd::HttpRequest& request) {
    httpd::HttpResponse response;
    // Echoing the target shows that the request reached the origin and in what form: for the
    // absolute URL sent below, the origin must see only "/page?CID=a;b", with the semicolon
    // unchanged.
    response.body = "origin saw " + request.target;
    return response;
  });
  ASSERT_TRUE(origin.Start());
  TinyproxyProcess proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Failure();
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(proxy.port()), proxy.Url());

  LoopbackClient client(proxy.port());
  ASSERT_TRUE(client.connected());
  const std::string url = origin.Url("/page?CID=a;b");
  // HTTP/1.0 without keep-alive has the connection closed after the response, which ReadToEnd
  // needs to finish.
  ASSERT_TRUE(client.Send("GET " + url + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(client.ReadToEnd()) << proxy.Log();
  EXPECT_NE(std::string::npos, client.received().find("origin saw /page?CID=a;b"))
      << client.received();
  // The proxy logs from its own process, so the client can have its whole answer before the log is
  // complete; wait before reading the requests.
  ASSERT_TRUE(proxy.WaitForLogLine("Closed connection")) << proxy.Log();
  EXPECT_EQ((std::vector<std::string>{"GET " + url + " HTTP/1.0"}), proxy.Requests());

  proxy.Stop();
  EXPECT_FALSE(proxy.running());
  LoopbackClient after(proxy.port());
  EXPECT_FALSE(after.connected()) << "the proxy is gone";
}

TEST(TinyproxyFixtureTest, EndsWithItsBoundedLife) {
  if (!TinyproxyProcess::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
  // Nothing below calls Stop, so the port can only close through this one-second limit.
  TinyproxyProcess proxy(std::chrono::seconds(1));
  ASSERT_TRUE(proxy.Start()) << proxy.Failure();
  const uint16_t port = proxy.port();
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Each poll needs a new client, since connected() reports on the connection tried at
        // construction.
        LoopbackClient probe(port);
        return !probe.connected();
      },
      std::chrono::milliseconds(5000)));
}

}  // namespace
}  // namespace msgproxy::test
