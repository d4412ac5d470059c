/*
 * Turns the proxy environment variables into a decision for one host. ReadSystemProxySettings
 * copies the texts, and ProxyFor returns the proxy unless IsExcludedFromProxy finds the host in
 * the bypass list. A host that parses as IPv4 is compared with the entries by number, any other by
 * name. Neither comparison allows for a port, so HostOfAddress has to cut it off first. Nothing is
 * cached: IsDirectConnectionTo reads the environment again on each call.
 */
#include "transport/http/system_proxy.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace msgproxy {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// An empty value is passed over like an unset one, so a later name can still supply the setting.
const char* FirstSet(const EnvLookup& getenv, std::initializer_list<const char*> names) {
  if (!getenv) return nullptr;
  for (const char* name : names) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

bool ParseIpv4(std::string_view text, uint32_t* address) {
  if (text.empty() || text.size() > 15) return false;
  const std::string copy(text);
  in_addr parsed{};
  if (inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

// An IPv4 entry, "a.b.c.d" or "a.b.c.d/bits", that holds `host`.
bool NetworkHolds(std::string_view entry, uint32_t host) {
  size_t slash = entry.find('/');
  uint32_t network = 0;
  if (!ParseIpv4(entry.substr(0, slash), &network)) return false;
  int bits = 32;
  if (slash != std::string_view::npos) {
    std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 2) return false;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    if (bits > 32) return false;
  }
  // A 32-bit shift by 32 is undefined, so /0 gets its zero mask separately and holds every
  // address; /24 shifts by 8, giving 0xFFFFFF00.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (network & mask) == (host & mask);
}

bool NameMatches(std::string_view entry, std::string_view host) {
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (EqualsIgnoreCase(host, entry)) return true;
  return host.size() > entry.size() &&
         EqualsIgnoreCase(host.substr(host.size() - entry.size()), entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

SystemProxySettings ReadSystemProxySettings(const EnvLookup& getenv) {
  SystemProxySettings settings;
  if (const char* proxy = FirstSet(getenv, {"http_proxy", "all_proxy", "ALL_PROXY"})) {
    settings.proxy = proxy;
  }
  if (const char* no_proxy = FirstSet(getenv, {"no_proxy", "NO_PROXY"})) {
    settings.no_proxy = no_proxy;
  }
  return settings;
}

std::string ProxyFor(const SystemProxySettings& settings, std::string_view host) {
  if (settings.proxy.empty() || IsExcludedFromProxy(host, settings.no_proxy)) return {};
  return settings.proxy;
}

std::string_view HostOfAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return address;
  // Only digits count as a port; "host:" has none to reject and loses its colon too.
  for (char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9') return address;
  }
  return address.substr(0, colon);
}

bool IsDirectConnectionTo(std::string_view host, const EnvLookup& getenv) {
  return ProxyFor(ReadSystemProxySettings(getenv), host).empty();
}

bool IsExcludedFromProxy(std::string_view host, std::string_view no_proxy) {
  uint32_t address = 0;
  const bool numeric = ParseIpv4(host, &address);
  size_t start = 0;
  while (start < no_proxy.size()) {
    size_t end = no_proxy.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string_view entry = no_proxy.substr(start, end - start);
    // After the last entry this is one past the size, which ends the loop.
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (numeric ? NetworkHolds(entry, address) : NameMatches(entry, host)) return true;
  }
  return false;
}

}  // namespace msgproxy
