// The system's HTTP proxy settings, read from the environment the way libcurl reads them, so
// that every HTTP road of the module agrees on whether a host is reached through a proxy: the
// HTTP client's requests (libcurl itself), HTTP over the module's own socket, and the worker's
// direct-connection probe.
//
//   proxy:     http_proxy (lower case only: libcurl ignores HTTP_PROXY), else all_proxy, else
//              ALL_PROXY; an empty value counts as not set.
//   no_proxy:  no_proxy, else NO_PROXY: hosts reached directly even with a proxy.
//
// Pure apart from the environment lookup, which callers pass in (tests give their own).
#ifndef MSGPROXY_TRANSPORT_HTTP_SYSTEM_PROXY_H_
#define MSGPROXY_TRANSPORT_HTTP_SYSTEM_PROXY_H_

#include <functional>
#include <string>
#include <string_view>

namespace msgproxy {

// Reads one environment variable: its value, or null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// The process's own environment (std::getenv).
EnvLookup ProcessEnvironment();

struct SystemProxySettings {
  std::string proxy;     // the proxy text as configured ("http://proxy:3128"); empty: none
  std::string no_proxy;  // the bypass list as configured; empty: none
};

// Reads the settings through `getenv` (a null lookup reads nothing: no proxy).
SystemProxySettings ReadSystemProxySettings(const EnvLookup& getenv);

// The proxy text through which `host` (a name or a dotted IPv4 address, without a port) is
// reached: the configured proxy, or an empty text when there is none or no_proxy names the
// host.
std::string ProxyFor(const SystemProxySettings& settings, std::string_view host);

// The host of an address text "host" or "host:port" (the port cut off after the last ':').
std::string_view HostOfAddress(std::string_view address);

// Whether the worker reaches `host` directly: no proxy is configured, or no_proxy names it.
bool IsDirectConnectionTo(std::string_view host, const EnvLookup& getenv);

// The no_proxy rule of libcurl: an entry "*" excludes everything; the entries are separated by
// commas or blanks; a name entry matches the host itself or any name ending in "." + entry (a
// leading "." of the entry is ignored), without regard to case; for a dotted IPv4 host an entry
// matches when it is the same address, or a network "a.b.c.d/bits" that holds it.
bool IsExcludedFromProxy(std::string_view host, std::string_view no_proxy);

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_HTTP_SYSTEM_PROXY_H_
