// Raw loopback sockets for tests: a listener on 127.0.0.1, the accepted peer connection, a
// port that refuses connections, and a plain client of a server under test. Every wait is
// bounded.
#ifndef MSGPROXY_TESTS_SUPPORT_LOOPBACK_PEER_H_
#define MSGPROXY_TESTS_SUPPORT_LOOPBACK_PEER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace msgproxy::test {

inline constexpr std::chrono::milliseconds kPeerWait{5000};

// The server side of one accepted connection (non-blocking; owned, closed by the destructor).
class LoopbackPeer {
 public:
  explicit LoopbackPeer(int fd) : fd_(fd) {}
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // Writes every byte; false when the connection fails or `limit` passes first.
  bool Write(const void* data, size_t length, std::chrono::milliseconds limit = kPeerWait);
  bool Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
  bool Write(const std::vector<uint8_t>& bytes) { return Write(bytes.data(), bytes.size()); }
  // Appends exactly `length` bytes to *out; false when the stream ends or `limit` passes first.
  bool ReadExactly(size_t length, std::vector<uint8_t>* out,
                   std::chrono::milliseconds limit = kPeerWait);
  // Reads until the other side ends the stream (appending what arrives to *rest when given);
  // true when it ended (FIN or reset) within `limit`.
  bool WaitClosed(std::vector<uint8_t>* rest = nullptr,
                  std::chrono::milliseconds limit = kPeerWait);
  // Ends the stream in the sending direction (FIN), keeping the socket.
  void ShutdownWrite();
  // Drops the connection with a reset (RST) and closes the socket.
  void Reset();
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A listening socket on 127.0.0.1 with a port of the system's choosing.
class LoopbackListener {
 public:
  // `backlog` is the listen backlog; `receive_buffer` > 0 sets SO_RCVBUF of accepted
  // connections (small values make a client's sends block soon).
  explicit LoopbackListener(int backlog = 16, int receive_buffer = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int32_t port() const { return port_; }
  // The next connection, or null when none arrives within `limit`.
  std::unique_ptr<LoopbackPeer> Accept(std::chrono::milliseconds limit = kPeerWait);
  // Connects clients that are never accepted until the accept queue is full, so that later
  // connection attempts are never answered (their SYNs are dropped). Needs backlog 0. True
  // when the queue is full.
  bool FillBacklog();

 private:
  bool QueueFull() const;

  int fd_ = -1;
  int32_t port_ = 0;
  std::vector<int> fillers_;
};

// A port on 127.0.0.1 that is bound but not listening: connection attempts are refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int32_t port() const { return port_; }

 private:
  int fd_ = -1;
  int32_t port_ = 0;
};

// A blocking TCP client of 127.0.0.1:`port` that writes bytes and keeps what comes back. One
// test thread; failures are results (false), never exceptions.
class LoopbackClient {
 public:
  explicit LoopbackClient(uint16_t port);
  ~LoopbackClient() { Close(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  void Close();
  // Writes every byte; false when the connection fails.
  bool Send(std::string_view bytes);
  // Reads until the received bytes hold `marker`; false on the peer's end or after `limit`.
  bool ReadUntil(std::string_view marker, std::chrono::milliseconds limit = kPeerWait);
  // Reads until the peer ends the connection; false if it has not within `limit`.
  bool ReadToEnd(std::chrono::milliseconds limit = kPeerWait);
  // Removes and returns everything received so far.
  std::string Take();
  const std::string& received() const { return received_; }

 private:
  // One read of what arrives before `deadline`; false when nothing did or the peer ended.
  bool ReadSome(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string received_;
};

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_LOOPBACK_PEER_H_
