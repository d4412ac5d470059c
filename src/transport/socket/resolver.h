// Name lookup for the socket layer, behind an interface so that tests never query a name
// service: they inject a resolver that answers (or fails) at once.
#ifndef MSGPROXY_TRANSPORT_SOCKET_RESOLVER_H_
#define MSGPROXY_TRANSPORT_SOCKET_RESOLVER_H_

#include <cstdint>
#include <string>

namespace msgproxy {

// Turns a host name into one IPv4 address. Called on the thread that connects (inside
// CSocketThdObj::Connect); may block for as long as the name service takes.
class IHostResolver {
 public:
  virtual ~IHostResolver() = default;
  // Stores an IPv4 address of `host` in *address (network byte order) and returns 1; returns 0
  // (leaving *address alone) when the name does not resolve to any IPv4 address.
  virtual int32_t ResolveIpv4(const std::string& host, uint32_t* address) = 0;
};

// The system's name service: the first IPv4 address that getaddrinfo gives.
class CSystemResolver final : public IHostResolver {
 public:
  int32_t ResolveIpv4(const std::string& host, uint32_t* address) override;
};

// The process-wide system resolver, used by every socket that has no other one injected.
// Lives for the whole process; safe from any thread.
IHostResolver& DefaultResolver();

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_SOCKET_RESOLVER_H_
