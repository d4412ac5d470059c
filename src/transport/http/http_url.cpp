/*
 * Turns a raw URL into the pieces an HTTP client needs, or refuses it. PrepareHttpTarget first
 * cuts and percent-encodes the text, then lets libcurl's URL API parse it, and checks scheme, host
 * and port. It writes its decisions back into the same handle, so the final URL is assembled by
 * libcurl from the checked parts.
 */
#include "transport/http/http_url.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace msgproxy {

namespace {

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The bytes kept as they are in a request line: visible ASCII.
bool NeedsEncoding(unsigned char c) { return c <= 0x20 || c >= 0x7F; }

std::string_view CutToLimit(std::string_view url) {
  if (url.size() <= kMaxUrlLength) return url;
  // url[length] is the first byte dropped. If a three-byte character fills offsets 2045 to 2047,
  // the loop steps back to its lead byte and the cut falls at 2045.
  size_t length = kMaxUrlLength;
  // The first byte dropped continues a UTF-8 character: drop the character whole.
  while (length > 0 && (static_cast<unsigned char>(url[length]) & 0xC0) == 0x80) --length;
  return url.substr(0, length);
}

std::string Canonicalise(std::string_view url) {
  while (!url.empty() && IsBlank(url.front())) url.remove_prefix(1);
  // With a query present, a trailing blank may belong to a value, so it stays and becomes %20.
  if (url.find('?') == std::string_view::npos) {
    while (!url.empty() && IsBlank(url.back())) url.remove_suffix(1);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    // The unsigned type keeps the table index in range: 0xE9 gives "%E9", where a negative char
    // would index before kHex. A '%' already in the URL passes unchanged, so existing escapes are
    // not encoded twice.
    auto byte = static_cast<unsigned char>(c);
    if (NeedsEncoding(byte)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// Reads one part; empty when the part is absent.
bool GetPart(CURLU* handle, CURLUPart part, unsigned flags, std::string* out) {
  char* text = nullptr;
  CURLUcode code = curl_url_get(handle, part, &text, flags);
  if (code != CURLUE_OK) {
    out->clear();
    return false;
  }
  out->assign(text);
  // libcurl allocated the text, so it must be released with curl_free once copied.
  curl_free(text);
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool PrepareHttpTarget(std::string_view url, HttpTarget* target) {
  std::string canonical = Canonicalise(CutToLimit(url));
  // Encoding can triple the length: 700 inner blanks become 2100 bytes, which is refused here and
  // not cut a second time, as a cut could split an escape.
  if (canonical.empty() || canonical.size() > kMaxUrlLength) return false;

  UrlHandle handle(curl_url());
  if (!handle) return false;
  // The flag lets libcurl parse schemes it does not support itself, leaving the choice to the
  // check below.
  if (curl_url_set(handle.get(), CURLUPART_URL, canonical.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return false;
  }
  std::string scheme;
  if (!GetPart(handle.get(), CURLUPART_SCHEME, 0, &scheme)) return false;
  scheme = Lower(scheme);
  if (scheme != "http" && scheme != "https") return false;

  std::string host;
  if (!GetPart(handle.get(), CURLUPART_HOST, 0, &host)) return false;
  if (host.empty() || host.size() > kMaxHostLength) return false;

  std::string port_text;
  // The default-port flag yields 80 or 443 when the URL names none. This must be read before the
  // scheme is rewritten.
  if (!GetPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &port_text)) return false;
  int port = std::atoi(port_text.c_str());
  if (port <= 0 || port > 65535) return false;

  bool tls = scheme == "https" || port == 443;
  if (curl_url_set(handle.get(), CURLUPART_SCHEME, tls ? "https" : "http", 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_PORT, std::to_string(port).c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return false;
  }

  std::string path, query;
  // A missing part is no error here, since GetPart leaves the string empty.
  GetPart(handle.get(), CURLUPART_PATH, 0, &path);
  GetPart(handle.get(), CURLUPART_QUERY, 0, &query);
  if (path.empty()) path.push_back('/');
  // The port is written only where it is not the scheme's own.
  std::string full;
  if (!GetPart(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT, &full)) return false;

  target->url = std::move(full);
  target->tls = tls;
  target->host = std::move(host);
  target->port = static_cast<uint16_t>(port);
  target->path_and_query = query.empty() ? path : path + "?" + query;
  return true;
}

}  // namespace msgproxy
