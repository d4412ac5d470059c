/*
 * Asks getaddrinfo for IPv4 TCP addresses, copies out the first usable one in network byte order
 * and frees the list before returning.
 */
#include "transport/socket/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace msgproxy {

int32_t CSystemResolver::ResolveIpv4(const std::string& host, uint32_t* address) {
  if (host.empty() || address == nullptr) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo can list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return 0;
  int32_t found = 0;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
      *address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
      found = 1;
      break;
    }
  }
  freeaddrinfo(list);
  return found;
}

IHostResolver& DefaultResolver() {
  // Built on the first call; C++ makes that initialisation safe when several threads arrive
  // together.
  static CSystemResolver resolver;
  return resolver;
}

}  // namespace msgproxy
