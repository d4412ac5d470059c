/*
 * Decides from proxy variables alone whether a host is reached directly. IsDirectConnectionTo
 * looks for a proxy first and consults the exclusion list, through IsExcludedFromProxy, only when
 * there is one. The variables are read through the caller's function, and nothing is kept between
 * calls.
 */
#include "worker/proxy_probe.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace msgproxy {

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// An empty variable counts as unset, so the search goes on to the next name.
const char* FirstSet(const std::function<const char*(const char*)>& getenv,
                     std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

}  // namespace

bool IsExcludedFromProxy(const std::string& host, const std::string& no_proxy) {
  const std::string name = Lower(host);
  size_t start = 0;
  while (start < no_proxy.size()) {
    size_t end = no_proxy.find_first_of(", ", start);
    if (end == std::string::npos) end = no_proxy.size();
    std::string entry = Lower(no_proxy.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (name == entry) return true;
    // The character before the suffix must be a dot: "example.com" matches "a.example.com" but not
    // "myexample.com". The strict size check keeps that index in range.
    if (name.size() > entry.size() &&
        name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool IsDirectConnectionTo(const std::string& host,
                          const std::function<const char*(const char*)>& getenv) {
  const char* proxy = FirstSet(getenv, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  if (proxy == nullptr) return true;
  const char* no_proxy = FirstSet(getenv, {"no_proxy", "NO_PROXY"});
  return no_proxy != nullptr && IsExcludedFromProxy(host, no_proxy);
}

}  // namespace msgproxy
