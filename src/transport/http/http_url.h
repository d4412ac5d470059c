// What a request URL becomes before the HTTP client connects anywhere: cut to its length
// limit, canonicalised, split, checked for its scheme, and moved to TLS where it must be.
// Pure: no I/O.
#ifndef MSGPROXY_TRANSPORT_HTTP_HTTP_URL_H_
#define MSGPROXY_TRANSPORT_HTTP_HTTP_URL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace msgproxy {

inline constexpr size_t kMaxUrlLength = 2047;  // longer URLs are cut
inline constexpr size_t kMaxHostLength = 255;

struct HttpTarget {
  std::string url;   // what the transport requests (scheme "https" whenever `tls`)
  bool tls = false;  // an https URL, or an http URL on port 443
  std::string host;
  uint16_t port = 0;           // the URL's port, or the scheme's default
  std::string path_and_query;  // as sent in the request line
};

// Prepares `url` for a request:
//  - a URL longer than kMaxUrlLength bytes is cut there (a UTF-8 character is never split);
//  - leading blanks are dropped, and trailing ones too when there is no query; blanks, control
//    bytes and 8-bit bytes that remain are percent-encoded; the fragment and any user name or
//    password written in the URL are dropped;
//  - only the schemes http and https are accepted (any case);
//  - an http URL on port 443 is requested over TLS, like every https URL.
// Returns true and fills `target`, or false (target unspecified) for another scheme, a
// malformed URL, an empty host or one over kMaxHostLength bytes, or a canonical form over
// kMaxUrlLength bytes.
bool PrepareHttpTarget(std::string_view url, HttpTarget* target);

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_HTTP_HTTP_URL_H_
