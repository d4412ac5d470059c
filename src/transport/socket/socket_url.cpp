/*
 * Cuts a URL from the front: the scheme picks the default port, the first slash ends the host, and
 * the host's last colon splits off the port.
 */
#include "transport/socket/socket_url.h"

namespace msgproxy {

namespace {

// Only `text` is folded to lower case, so `prefix` must be given in lower case.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool SplitSocketUrl(std::string_view url, SocketUrl* out) {
  int32_t default_port = 0;
  if (StartsWithIgnoreCase(url, "https://")) {
    url.remove_prefix(8);
    default_port = 443;
  } else if (StartsWithIgnoreCase(url, "http://")) {
    url.remove_prefix(7);
    default_port = 80;
  } else {
    return false;
  }
  const size_t slash = url.find('/');
  std::string_view host = url.substr(0, slash);
  out->path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (host.empty()) return false;
  int64_t port = 0;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && colon > 0) {
    // Read as a decimal number: the digits up to the first other character.
    for (char c : host.substr(colon + 1)) {
      if (c < '0' || c > '9') break;
      port = port * 10 + (c - '0');
      // Checked after each digit, so port never goes above 655359 and cannot overflow, however
      // many digits follow.
      if (port > 65535) return false;
    }
    host = host.substr(0, colon);
  }
  out->host = std::string(host);
  // Both "host:" and "host:0" arrive here with 0 and get the default.
  out->port = port == 0 ? default_port : static_cast<int32_t>(port);
  return true;
}

}  // namespace msgproxy
