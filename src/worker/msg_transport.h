// The worker's view of the transport of its current state: the push socket (state 1), HTTP over
// a socket (state 2) or a pull channel (state 3). Each sender builds its command text and
// returns 1 when the message was handed over, else 0.
#ifndef MSGPROXY_WORKER_MSG_TRANSPORT_H_
#define MSGPROXY_WORKER_MSG_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace msgproxy {

class IMsgTransport {
 public:
  virtual ~IMsgTransport() = default;
  // Sockets: opens the TCP connection (no login); the login frame follows with SendLogin or
  // SendLoginNew. Pull channels: the plain login, which is what connects them (SendLoginNew is
  // their key login, which connects them as well). 1 when connected, else 0.
  virtual int32_t Connect() = 0;
  virtual int32_t SendLogin(const std::string& access_key) = 0;      // "C1{%s}"
  virtual int32_t SendAlive(const std::string& access_key) = 0;      // "C2{%s}"
  virtual int32_t SendLogout(const std::string& access_key) = 0;     // "C3{%s}"
  virtual int32_t SendRef(const std::string& text) = 0;              // "C4{%s}"
  virtual int32_t SendTag(const std::string& tag) = 0;               // "C5{%s}"
  virtual int32_t SendRef2(const std::string& text) = 0;             // "C7{%s}"
  virtual int32_t SendLoginNew(const std::string& message) = 0;      // "CL{%s}"
  virtual int32_t SendChallengeReply(const std::string& reply) = 0;  // "CR{%s}"
  // A binary order frame: `header_line` (ends with CR LF) and `length` bytes of data.
  virtual int32_t SendOrder(const std::string& header_line, const uint8_t* data, size_t length) = 0;
  virtual int32_t IsConnected() = 0;
  virtual int32_t IsLoggedIn() = 0;
  virtual void SetLoggedIn(int32_t flag) = 0;
  // Ends the connection (a socket's Close, a pull channel's StopPolling). Never called on the
  // transport's own I/O thread.
  virtual void CloseTransport() = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_WORKER_MSG_TRANSPORT_H_
