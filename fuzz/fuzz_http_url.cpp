// Feeds arbitrary bytes to the preparation of a request URL: it must never crash, and what it
// accepts must be an http or https URL within the limits, with nothing unsafe in it, and TLS
// exactly where the scheme or port 443 asks for it.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/http/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  msgproxy::HttpTarget target;
  if (!msgproxy::PrepareHttpTarget(url, &target)) return 0;
  const std::string& prepared = target.url;
  bool https = prepared.rfind("https://", 0) == 0;
  if (!https && prepared.rfind("http://", 0) != 0) abort();
  if (https != target.tls) abort();
  if (target.port == 443 && !target.tls) abort();
  if (target.tls && target.port != 443) {
    // Only the scheme can have asked for it.
    size_t start = 0;
    while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
    std::string scheme(url.substr(start, 6));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "https:") abort();
  }
  if (target.host.empty() || target.host.size() > msgproxy::kMaxHostLength) abort();
  for (char c : target.path_and_query) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) abort();
  }
  return 0;
}
