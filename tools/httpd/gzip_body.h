// Gzip encoding of response bodies (the gzip format of RFC 1952), for the loopback server and
// the tests that need compressed bytes.
#ifndef MSGPROXY_TOOLS_HTTPD_GZIP_BODY_H_
#define MSGPROXY_TOOLS_HTTPD_GZIP_BODY_H_

#include <string>
#include <string_view>

namespace msgproxy::httpd {

// One gzip member holding `bytes`. Throws std::bad_alloc or std::runtime_error when zlib
// cannot encode (out of memory).
std::string GzipEncode(std::string_view bytes);

}  // namespace msgproxy::httpd

#endif  // MSGPROXY_TOOLS_HTTPD_GZIP_BODY_H_
