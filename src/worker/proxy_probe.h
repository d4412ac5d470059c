// Whether the worker reaches a push host directly or through the system's HTTP proxy: direct
// unless a proxy is configured in http_proxy, HTTP_PROXY or all_proxy (ALL_PROXY) and the host
// is not excluded by no_proxy (NO_PROXY).
#ifndef MSGPROXY_WORKER_PROXY_PROBE_H_
#define MSGPROXY_WORKER_PROXY_PROBE_H_

#include <functional>
#include <string>

namespace msgproxy {

bool IsDirectConnectionTo(const std::string& host,
                          const std::function<const char*(const char*)>& getenv);

// The no_proxy rule of libcurl: "*" excludes everything; each comma- or space-separated entry
// matches the host itself or any name ending in "." + entry (a leading "." is ignored).
bool IsExcludedFromProxy(const std::string& host, const std::string& no_proxy);

}  // namespace msgproxy

#endif  // MSGPROXY_WORKER_PROXY_PROBE_H_
