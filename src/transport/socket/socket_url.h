// The URL reading of the HTTP socket, which connects its own TCP socket to the host and port
// of a URL (the server's, or the proxy's). Pure: no I/O.
#ifndef MSGPROXY_TRANSPORT_SOCKET_SOCKET_URL_H_
#define MSGPROXY_TRANSPORT_SOCKET_SOCKET_URL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace msgproxy {

struct SocketUrl {
  std::string host;  // as written (letter case kept), without the port
  int32_t port = 0;  // the written port, else 80 after "http://" and 443 after "https://"
  std::string path;  // from the first '/' after the host (query included), "/" when none
};

// Splits `url`, which must begin with "http://" or "https://" (in any letter case). The host
// part runs to the first '/' (or the end) and must not be empty; a ':' in it after its first
// character starts the port, read as decimal from the last ':' on (the host is cut there); a
// port of 0 or none means the scheme's default. Returns false for another beginning, an empty
// host or a port above 65535.
bool SplitSocketUrl(std::string_view url, SocketUrl* out);

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_SOCKET_SOCKET_URL_H_
