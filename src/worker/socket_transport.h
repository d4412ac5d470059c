// A socket transport (the push socket of state 1, the HTTP socket of state 2) as the worker's
// IMsgTransport: the calls pass straight through to the socket.
#ifndef MSGPROXY_WORKER_SOCKET_TRANSPORT_H_
#define MSGPROXY_WORKER_SOCKET_TRANSPORT_H_

#include "transport/socket/http_socket.h"
#include "transport/socket/push_socket.h"
#include "worker/msg_transport.h"

namespace msgproxy {

template <class Socket>
class SocketTransport final : public IMsgTransport {
 public:
  // `socket` is the worker's; it outlives this adapter.
  explicit SocketTransport(Socket* socket) : socket_(socket) {}

  int32_t Connect() override { return socket_->Connect(); }
  int32_t SendLogin(const std::string& text) override { return socket_->SendLogin(text); }
  int32_t SendAlive(const std::string& text) override { return socket_->SendAlive(text); }
  int32_t SendLogout(const std::string& text) override { return socket_->SendLogout(text); }
  int32_t SendRef(const std::string& text) override { return socket_->SendRef(text); }
  int32_t SendTag(const std::string& text) override { return socket_->SendTag(text); }
  int32_t SendRef2(const std::string& text) override { return socket_->SendRef2(text); }
  int32_t SendLoginNew(const std::string& text) override { return socket_->SendLoginNew(text); }
  int32_t SendChallengeReply(const std::string& text) override {
    return socket_->SendChallengeReply(text);
  }
  int32_t SendOrder(const std::string& header_line, const uint8_t* data, size_t length) override {
    return socket_->SendOrder(header_line, data, length);
  }
  int32_t IsConnected() override { return socket_->IsConnected(); }
  int32_t IsLoggedIn() override { return socket_->IsLoggedIn(); }
  void SetLoggedIn(int32_t flag) override { socket_->SetLoggedIn(flag); }
  void CloseTransport() override { socket_->Close(); }

 private:
  Socket* socket_;  // not owned
};

using PushSocketTransport = SocketTransport<CPushSocket>;
using HttpSocketTransport = SocketTransport<CHttpSocket>;

}  // namespace msgproxy

#endif  // MSGPROXY_WORKER_SOCKET_TRANSPORT_H_
