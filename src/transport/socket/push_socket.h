// The primary transport of a connection worker: one TCP connection to the push server that
// carries frames both ways.
//
// Received bytes collect in a fixed 64 KiB buffer that is cut into frames and handed, without a
// copy, to the frame sink (the worker's received-frame queue). Every end of the connection that
// the server causes reaches the owner once through ITransportOwner::OnTransportClose.
#ifndef MSGPROXY_TRANSPORT_SOCKET_PUSH_SOCKET_H_
#define MSGPROXY_TRANSPORT_SOCKET_PUSH_SOCKET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/frame.h"
#include "transport/socket/socket_thd_obj.h"
#include "transport/transport_owner.h"

namespace msgproxy {

class CPushSocket : public CSocketThdObj {
 public:
  CPushSocket();
  // Closes the connection (stops the I/O thread) before the members go.
  ~CPushSocket() override;

  // Stores the owner and the frame sink (neither owned; both outlive the socket), then
  // CSocketThdObj::Init with host and port; returns its 1 or 0. Once, on the owner's thread.
  int32_t Init(ITransportOwner* owner, IFrameSink* frames, const std::string& host, int32_t port);
  // As CSocketThdObj::Connect; a new connection starts with an empty receive buffer.
  int32_t Connect();

  // Frame senders. Each builds its command text around `text`; a command text longer than 1021
  // bytes returns 0 without sending or closing. Otherwise the text frame goes to Send: 1 when
  // it was accepted; 0 after a failed Send, which also closes the connection. Any thread but the
  // I/O thread (closing waits for it).
  int32_t SendLogin(const std::string& text);           // "C1{%s}"
  int32_t SendAlive(const std::string& text);           // "C2{%s}"
  int32_t SendLogout(const std::string& text);          // "C3{%s}"
  int32_t SendRef(const std::string& text);             // "C4{%s}", logs a failed send
  int32_t SendTag(const std::string& text);             // "C5{%s}"
  int32_t SendRef2(const std::string& text);            // "C7{%s}", logs a failed send
  int32_t SendLoginNew(const std::string& text);        // "CL{%s}"
  int32_t SendChallengeReply(const std::string& text);  // "CR{%s}"

  // Sends one binary order frame of `header_line` and `length` bytes of `data` (null only when
  // `length` is 0). The frame is written to the log in Base64 when information lines are on.
  // 1 when Send accepted it; 0 when it cannot be built, or after a failed Send, which closes the
  // connection. Any thread but the I/O thread.
  int32_t SendOrder(const std::string& header_line, const uint8_t* data, size_t length);

  // 1 while the server has accepted a login on this connection. The worker sets and clears it;
  // the end of the connection clears it. Any thread.
  int32_t IsLoggedIn() const { return logged_in_.load(); }
  void SetLoggedIn(int32_t logged_in) { logged_in_ = logged_in; }

 protected:
  // Receives until the socket is drained (at most 32768 bytes per call) and hands every
  // complete frame to the sink. A zero-byte receive (the server ended the stream) ends the
  // connection as OnClose does; so does, at once and with an error line, a binary frame whose
  // length can never fit the receive buffer. Stops after a scan when the sink has no room.
  void OnReceive(int32_t error, int32_t* close_flag) override;
  // While the sink has no room.
  bool ReceivePaused() override { return frames_ != nullptr && !frames_->HasRoom(); }
  // Flushes the queue as the base does; a flush that fails ends the connection as OnClose does.
  void OnSend(int32_t error, int32_t* close_flag) override;
  // Clears the logged-in flag, ends the I/O thread and tells the owner.
  void OnClose(int32_t error, int32_t* close_flag) override;

 private:
  // The sender pattern: `format` holds one "%s" that `text` replaces.
  int32_t SendCommand(const char* format, const std::string& text, bool log_failure);
  void EndConnection(int32_t* close_flag);

  ITransportOwner* owner_ = nullptr;           // not owned
  IFrameSink* frames_ = nullptr;               // not owned
  std::unique_ptr<uint8_t[]> receive_buffer_;  // kReceiveBufferSize bytes; I/O thread only
  int32_t fill_ = 0;                           // bytes held in receive_buffer_; I/O thread only
  std::atomic<int32_t> logged_in_{0};
};

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_SOCKET_PUSH_SOCKET_H_
