// The connection worker's fallback when the push port cannot be reached: the push socket's
// frames carried over HTTP.
//
// The socket opens one long-lived HTTP/1.0 request to the server's connect page on its own TCP
// connection (directly, or through the system's HTTP proxy), with the login frame as its body,
// and reads the server's frames from the response body as they arrive. Every other frame the
// module sends (keep-alive, subscriptions, client tag, logout, challenge reply, orders) is
// queued and posted, one request at a time and in order, to the server's command page by a
// request thread of its own through the module's HTTP client:
//
//   POST /hpsvrmsg/conn.aspx?CID=<connect CID> HTTP/1.0      (the absolute URL via a proxy)
//   -> 200, "<Result>command CID</Result>\r\n", then frames ...
//   POST http://<host>/hpsvrmsg/cmd.aspx?CID=<command CID>   one frame per request
//
// Threads: the owner's threads call Init, Connect, Close and the senders; the I/O thread reads
// the response; the command thread posts. Every end of a connection that the server causes (the
// stream ends, a command post fails) reaches the owner once through OnTransportClose; a refused
// connect response (a status other than 200) ends the connection without telling it.
#ifndef MSGPROXY_TRANSPORT_SOCKET_HTTP_SOCKET_H_
#define MSGPROXY_TRANSPORT_SOCKET_HTTP_SOCKET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/req_thread.h"
#include "runtime/thread_annotations.h"
#include "transport/http/system_proxy.h"
#include "transport/socket/connect_response.h"
#include "transport/frame.h"
#include "transport/socket/socket_thd_obj.h"
#include "transport/transport_owner.h"

namespace msgproxy {

class CHttpClient;

inline constexpr int32_t kCommandPostTimeoutMs = 60000;
// How long the destructor lets commands still queued (a logout) go out before it stops.
inline constexpr std::chrono::milliseconds kCommandDrainWait{1000};

// One queued command: a copy of one encoded frame, posted on the connection it was queued on.
class CHttpSocketReq final : public CReqBase {
 public:
  CHttpSocketReq(std::unique_ptr<uint8_t[]> frame, size_t length, uint32_t connection)
      : frame_(std::move(frame)), length_(length), connection_(connection) {}
  const uint8_t* data() const { return frame_.get(); }
  size_t length() const { return length_; }
  uint32_t connection() const { return connection_; }

 private:
  std::unique_ptr<uint8_t[]> frame_;
  size_t length_;
  uint32_t connection_;  // the connection count when it was queued
};

class CHttpSocket : public CSocketThdObj, private IReqThreadRunnable {
 public:
  CHttpSocket();
  // Gives queued commands a moment to go out (at most kCommandDrainWait, while logged in),
  // stops the command thread, then closes the connection before the members go.
  ~CHttpSocket() override;

  // Prepares the socket for `address`, the push host text of the connection record ("host" or
  // "host:port"; the port is 80 when none is given): the connect CID from `access_key`; with a
  // proxy for the address in `proxy`, the proxy's host and port (a proxy text without a scheme
  // is read as "https://" + text, so without a port it means 443; a user and password in it
  // are dropped, never sent nor logged) and the absolute URL in the
  // request line, else the address's host and port and the path. `address` stays the Host header
  // and the host of the command URLs. Opens the HTTP client and starts the command thread.
  // Returns 1, or 0 when the access key does not have four fields, the address or the proxy
  // cannot be split, or the buffer, the client or the thread cannot be made (each logged).
  // `owner` and `frames` are not owned and outlive the socket. Once, on the owner's thread.
  int32_t Init(ITransportOwner* owner, IFrameSink* frames, const std::string& access_key,
               const std::string& address, const SystemProxySettings& proxy);
  // As CSocketThdObj::Connect, for a new connection: nothing of the last one's response is
  // kept, and commands queued for it are not posted.
  int32_t Connect();
  // As CSocketThdObj::Close; the owner is not told of its own close.
  void Close();
  // The owner's last call before it stops the threads that send through the socket: gives
  // queued commands (a logout) up to kCommandDrainWait to go out while logged in, then closes;
  // nothing queued afterwards is posted, and the owner is not told.
  void Shutdown();

  // The connect request: a command text longer than 1021 bytes returns 0 without sending;
  // otherwise the request head and the text frame go to Send as one block: 1 when accepted,
  // 0 after a failed Send (which closes the connection).
  int32_t SendLogin(const std::string& text);  // "C1{%s}"
  // "CL{%s}". Before a login is confirmed on this connection: the connect request, which also
  // lets the next command pass before the login is confirmed (the challenge reply). Once
  // logged in (the other-trade-key logins): a queued command like the others, so that the
  // stream in progress is left alone.
  int32_t SendLoginNew(const std::string& text);
  // Queued commands: a command text longer than 1021 bytes returns 0 without queueing, else 1.
  // SendAlive queues nothing while a command still waits (and returns 1).
  int32_t SendAlive(const std::string& text);           // "C2{%s}"
  int32_t SendLogout(const std::string& text);          // "C3{%s}"
  int32_t SendRef(const std::string& text);             // "C4{%s}"
  int32_t SendTag(const std::string& text);             // "C5{%s}"
  int32_t SendRef2(const std::string& text);            // "C7{%s}"
  int32_t SendChallengeReply(const std::string& text);  // "CR{%s}"
  // Queues one binary order frame of `header_line` and `length` bytes of `data` (null only when
  // `length` is 0). 1 when queued; 0 when it cannot be built.
  int32_t SendOrder(const std::string& header_line, const uint8_t* data, size_t length);

  // 1 while the server has accepted a login on this connection. The owner sets and clears it;
  // the end of the connection clears it. Any thread.
  int32_t IsLoggedIn() const { return logged_in_.load(); }
  void SetLoggedIn(int32_t logged_in) { logged_in_ = logged_in; }

  // What Init chose (tests and logs).
  const std::string& request_target() const { return request_target_; }
  const std::string& host_header() const { return host_header_; }
  const std::string& connect_cid() const { return connect_cid_; }
  // The command CID of the current connection's response ("" before the first one).
  std::string command_cid();
  // Commands waiting to be posted.
  int32_t QueuedCommands() const;

 protected:
  // Receives until the socket is drained (at most 32768 bytes per call), reads the response
  // head and first line, and hands every complete frame of the body to the sink. The end of the
  // stream ends the connection as OnClose does; a refused response ends it silently; a binary
  // frame whose length can never fit the receive buffer ends it at once with an error line.
  // Stops after a scan when the sink has no room.
  void OnReceive(int32_t error, int32_t* close_flag) override;
  // While the sink has no room.
  bool ReceivePaused() override { return frames_ != nullptr && !frames_->HasRoom(); }
  // Flushes the queue as the base does; a flush that fails ends the connection as OnClose does.
  void OnSend(int32_t error, int32_t* close_flag) override;
  // Clears the logged-in flag, ends the I/O thread and tells the owner.
  void OnClose(int32_t error, int32_t* close_flag) override;

 private:
  // IReqThreadRunnable, on the command thread.
  int32_t GetReqQueue(CReqQueue** queue) override;
  int32_t OnReqThreadStart() override;
  // Posts one command: dropped when it was queued for an earlier connection, or when neither
  // the logged-in flag nor the key-login pass is set (the pass is used up either way). A post
  // that fails (no answer, or one other than 200) ends the connection and tells the owner.
  int32_t ProcessReq(CReqBase* request) override;
  int32_t OnReqThreadEnd() override { return 0; }

  int32_t SendConnectRequest(const char* format, const std::string& text, bool key_login);
  int32_t QueueCommand(const char* format, const std::string& text);
  int32_t QueueFrame(std::unique_ptr<uint8_t[]> frame, size_t length);
  // The end of a connection the server caused: tells the owner once per connection.
  void EndConnection(int32_t* close_flag);
  void ReportClose();
  // Ends connection `connection` after a failed command post, unless a newer one has begun.
  void EndAfterFailedPost(uint32_t connection);
  void DrainCommands();

  ITransportOwner* owner_ = nullptr;  // not owned
  IFrameSink* frames_ = nullptr;      // not owned
  std::string request_target_;        // set by Init
  std::string host_header_;           // set by Init: the address as given
  std::string connect_cid_;           // set by Init

  // I/O thread only (reset by Connect before the thread starts).
  std::unique_ptr<uint8_t[]> receive_buffer_;  // kReceiveBufferSize bytes
  size_t fill_ = 0;
  ConnectResponseReader reader_;

  Mutex cid_lock_;
  std::string command_cid_ GUARDED_BY(cid_lock_);  // written by the I/O thread

  std::atomic<int32_t> logged_in_{0};
  std::atomic<int32_t> key_login_{0};      // one command may pass before the login is confirmed
  std::atomic<bool> connect_sent_{false};  // the connect request of this connection is out
  std::atomic<int32_t> unposted_{0};       // commands queued and not yet posted or dropped
  // Connections and connect requests made so far; a command carries the count at its queueing
  // and is posted only while the count is the same. Changed under connection_lock_, read
  // anywhere.
  std::atomic<uint32_t> connection_{0};
  std::atomic<bool> close_reported_{false};  // of the current connection
  std::atomic<bool> stopping_{false};        // the destructor has begun
  // Serialises Connect with the command thread's end of a connection, so that a failed post
  // of connection N never closes connection N + 1; and a connect request's count and key-login
  // pass with the command thread's judgement of a command against them.
  Mutex connection_lock_;

  // Declared so that the thread goes first (the destructor stops it before anything else).
  std::unique_ptr<CHttpClient> client_;  // the command thread's only
  std::unique_ptr<CReqQueue> queue_;
  std::unique_ptr<CReqThread> thread_;
};

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_SOCKET_HTTP_SOCKET_H_
