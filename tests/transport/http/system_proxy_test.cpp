// The system proxy settings: which proxy, if any, reaches a host, read from the environment as
// libcurl reads it (so the HTTP client's requests and the module's own socket agree).
#include "transport/http/system_proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace msgproxy {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup LookupIn(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

std::string Describe(const char* host, const Env& env) {
  std::string description = host;
  for (const auto& [name, value] : env) description += " " + name + "=" + value;
  return description;
}

TEST(SystemProxyTest, DirectUnlessAProxyIsSetAndTheHostIsNotExcluded) {
  const struct {
    Env env;
    const char* host;
    bool direct;
  } cases[] = {
      {{}, "push.example", true},
      {{{"http_proxy", "http://proxy:3128"}}, "push.example", false},
      // libcurl reads only the lower-case http_proxy (an upper-case one may come from a CGI
      // request's "Proxy:" header), so the probe must not send the worker to a proxy that the
      // HTTP client would not use.
      {{{"HTTP_PROXY", "http://proxy:3128"}}, "push.example", true},
      {{{"all_proxy", "socks5://proxy:1080"}}, "push.example", false},
      {{{"ALL_PROXY", "http://proxy"}}, "push.example", false},
      {{{"http_proxy", ""}}, "push.example", true},                    // set but empty: no proxy
      {{{"https_proxy", "http://proxy:3128"}}, "push.example", true},  // not for http
      {{{"http_proxy", "http://p"}, {"no_proxy", "push.example"}}, "push.example", true},
      {{{"http_proxy", "http://p"}, {"no_proxy", "example"}}, "push.example", true},
      {{{"http_proxy", "http://p"}, {"no_proxy", ".example"}}, "push.example", true},
      {{{"http_proxy", "http://p"}, {"no_proxy", "ample"}}, "push.example", false},
      {{{"http_proxy", "http://p"}, {"no_proxy", "other, push.EXAMPLE"}}, "Push.example", true},
      {{{"http_proxy", "http://p"}, {"no_proxy", "other push.example"}}, "push.example", true},
      {{{"http_proxy", "http://p"}, {"NO_PROXY", "*"}}, "anything", true},
      {{{"http_proxy", "http://p"}, {"no_proxy", "127.0.0.1"}}, "127.0.0.1", true},
      {{{"http_proxy", "http://p"}, {"no_proxy", "127.0.0.1"}}, "127.0.0.2", false},
      {{{"http_proxy", "http://p"}, {"no_proxy", "127.0.0.0/8"}}, "127.9.8.7", true},
      {{{"http_proxy", "http://p"}, {"no_proxy", "10.0.0.0/8"}}, "127.0.0.1", false},
      {{{"http_proxy", "http://p"}, {"no_proxy", "127.0.0.0/33"}}, "127.0.0.1", false},
      {{{"http_proxy", "http://p"}, {"no_proxy", "0.0.0.0/0"}}, "192.0.2.1", true},
      // An address is not a name: "0.1" is no domain of "127.0.0.1".
      {{{"http_proxy", "http://p"}, {"no_proxy", "0.1"}}, "127.0.0.1", false},
      // no_proxy wins over NO_PROXY, as http_proxy over all_proxy.
      {{{"http_proxy", "http://p"}, {"no_proxy", "a"}, {"NO_PROXY", "push.example"}},
       "push.example",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.host, c.env));
    EXPECT_EQ(c.direct, IsDirectConnectionTo(c.host, LookupIn(c.env)));
  }
}

TEST(SystemProxyTest, TheProxyTextIsTheFirstSetOfHttpProxyAndAllProxy) {
  const struct {
    Env env;
    const char* proxy;
    const char* no_proxy;
  } cases[] = {
      {{}, "", ""},
      {{{"http_proxy", "http://a:1"}, {"all_proxy", "http://b:2"}}, "http://a:1", ""},
      {{{"all_proxy", "http://b:2"}, {"ALL_PROXY", "http://c:3"}}, "http://b:2", ""},
      {{{"ALL_PROXY", "http://c:3"}, {"NO_PROXY", "x"}}, "http://c:3", "x"},
      {{{"http_proxy", "Proxy.Example:8080"}, {"no_proxy", "y"}}, "Proxy.Example:8080", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe("", c.env));
    SystemProxySettings settings = ReadSystemProxySettings(LookupIn(c.env));
    EXPECT_EQ(c.proxy, settings.proxy);
    EXPECT_EQ(c.no_proxy, settings.no_proxy);
  }
  EXPECT_EQ("", ReadSystemProxySettings(nullptr).proxy);
}

TEST(SystemProxyTest, ProxyForGivesTheProxyUnlessTheHostBypassesIt) {
  SystemProxySettings settings{"http://proxy:3128", "localhost,.internal"};
  EXPECT_EQ("http://proxy:3128", ProxyFor(settings, "push.example"));
  EXPECT_EQ("", ProxyFor(settings, "localhost"));
  EXPECT_EQ("", ProxyFor(settings, "push.internal"));
  EXPECT_EQ("", ProxyFor(SystemProxySettings{}, "push.example"));
}

TEST(SystemProxyTest, HostOfAddressCutsAPortOff) {
  EXPECT_EQ("push.example", HostOfAddress("push.example"));
  EXPECT_EQ("push.example", HostOfAddress("push.example:8080"));
  EXPECT_EQ("127.0.0.1", HostOfAddress("127.0.0.1:80"));
  EXPECT_EQ("a:b", HostOfAddress("a:b"));  // not a port
  EXPECT_EQ(":80", HostOfAddress(":80"));
  EXPECT_EQ("host", HostOfAddress("host:"));
}

}  // namespace
}  // namespace msgproxy
