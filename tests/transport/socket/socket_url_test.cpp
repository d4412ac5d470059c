// The URL reading of the HTTP socket: the host and port it connects to and the path it asks.
#include "transport/socket/socket_url.h"

#include <gtest/gtest.h>

namespace msgproxy {
namespace {

TEST(SocketUrlTest, SplitsSchemeHostPortAndPath) {
  const struct {
    const char* url;
    bool ok;
    const char* host;
    int32_t port;
    const char* path;
  } cases[] = {
      {"http://push.example/hpsvrmsg/conn.aspx?CID=a;b", true, "push.example", 80,
       "/hpsvrmsg/conn.aspx?CID=a;b"},
      {"http://Push.Example:8080/Path?Q=A", true, "Push.Example", 8080, "/Path?Q=A"},
      {"HTTP://127.0.0.1:18000", true, "127.0.0.1", 18000, "/"},
      {"https://proxy.example", true, "proxy.example", 443, "/"},
      {"https://proxy.example:3128", true, "proxy.example", 3128, "/"},
      {"http://host:0/", true, "host", 80, "/"},  // port 0: the scheme's default
      {"http://host:/x", true, "host", 80, "/x"},
      {"http://host:12ab/", true, "host", 12, "/"},  // read as a decimal number
      {"http://a:1:2/", true, "a:1", 2, "/"},        // the last ':' starts the port
      {"http://:80/", true, ":80", 80, "/"},         // a ':' first is part of the host
      {"http://host:65535/", true, "host", 65535, "/"},
      {"http://host:65536/", false, "", 0, ""},
      {"http:///path", false, "", 0, ""},
      {"http://", false, "", 0, ""},
      {"ftp://host/", false, "", 0, ""},
      {"host:8080", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    SocketUrl url;
    ASSERT_EQ(c.ok, SplitSocketUrl(c.url, &url));
    if (!c.ok) continue;
    EXPECT_EQ(c.host, url.host);
    EXPECT_EQ(c.port, url.port);
    EXPECT_EQ(c.path, url.path);
  }
}

}  // namespace
}  // namespace msgproxy
