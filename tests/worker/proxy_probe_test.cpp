// The direct-connection probe: the worker reaches its push host directly unless the system's
// proxy settings send it through a proxy.
#include "worker/proxy_probe.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace msgproxy {
namespace {

// A no_proxy entry matches the whole host or a suffix that starts at a label: "example" covers
// push.example, "ample" does not. Case is ignored, commas separate entries, blanks around them do
// not count, and "*" excludes every host.
TEST(ProxyProbeTest, DirectUnlessAProxyIsSetAndTheHostIsNotExcluded) {
  const struct {
    std::map<std::string, std::string> env;
    const char* host;
    bool direct;
  } cases[] = {
      {{}, "push.example", true},
      {{{"http_proxy", "http://proxy:3128"}}, "push.example", false},
      {{{"HTTP_PROXY", "http://proxy:3128"}}, "push.example", false},
      {{{"all_proxy", "socks5://proxy:1080"}}, "push.example", false},
      {{{"ALL_PROXY", "http://proxy"}}, "push.example", false},
      {{{"http_proxy", ""}}, "push.example", true},  // set but empty: no proxy
      {{{"https_proxy", "http://proxy:3128"}}, "push.example", true},  // not for http
      {{{"http_proxy", "http://p"}, {"no_proxy", "push.example"}}, "push.example", true},
      {{{"http_proxy", "http://p"}, {"no_proxy", "example"}}, "push.example", true},
      {{{"http_proxy", "http://p"}, {"no_proxy", ".example"}}, "push.example", true},
      {{{"http_proxy", "http://p"}, {"no_proxy", "ample"}}, "push.example", false},
      {{{"http_proxy", "http://p"}, {"no_proxy", "other, push.EXAMPLE"}}, "Push.example", true},
      {{{"http_proxy", "http://p"}, {"NO_PROXY", "*"}}, "anything", true},
      {{{"http_proxy", "http://p"}, {"no_proxy", "127.0.0.1"}}, "127.0.0.1", true},
      {{{"http_proxy", "http://p"}, {"no_proxy", "127.0.0.1"}}, "127.0.0.2", false},
  };
  for (const auto& c : cases) {
    // Names a failing row by its host and its variables, since the table has no titles.
    std::string description = c.host;
    for (const auto& [name, value] : c.env) description += " " + name + "=" + value;
    SCOPED_TRACE(description);
    // Stands in for the process environment, so proxy variables set on the test machine have no
    // effect. An absent name gives null and a variable set to nothing gives an empty string; both
    // must mean no proxy. The returned pointer stays valid because the table owns the text.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(c.direct, IsDirectConnectionTo(c.host, getenv));
  }
}

}  // namespace
}  // namespace msgproxy
