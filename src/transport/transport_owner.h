// What a transport tells its owner (the connection worker).
#ifndef MSGPROXY_TRANSPORT_TRANSPORT_OWNER_H_
#define MSGPROXY_TRANSPORT_TRANSPORT_OWNER_H_

namespace msgproxy {

class ITransportOwner {
 public:
  virtual ~ITransportOwner() = default;
  // The transport's connection has ended from the server's side (closed, reset, or dropped by a
  // failed send of queued bytes; for the HTTP socket also a command post that failed); called
  // once per connection, on the transport's I/O thread (the HTTP socket's command thread for a
  // failed post), never for a Close by the owner. Must not close or connect that transport.
  virtual void OnTransportClose() = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_TRANSPORT_OWNER_H_
