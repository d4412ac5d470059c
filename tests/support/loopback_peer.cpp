#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/test_support.h"

namespace msgproxy::test {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds left, rounded down: 1.9 ms gives 1. A passed deadline gives 0, because poll
// takes a negative timeout as "wait without end".
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` reports `events`; false when the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, RemainingMs(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    // A signal cut the wait short; the next round polls with the time that is then left.
    if (errno != EINTR) return false;
  }
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

sockaddr_in LoopbackAddress(int32_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The port in host byte order, or 0 when the socket cannot be asked.
int32_t BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// A socket bound to 127.0.0.1 on a port of the system's choosing, or -1.
int BindLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Port 0 asks the system to pick a free port, which BoundPort reads back later.
  sockaddr_in address = LoopbackAddress(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

LoopbackPeer::~LoopbackPeer() { Close(); }

bool LoopbackPeer::Write(const void* data, size_t length, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    // send may take just part of the data, so done marks where the next call goes on. MSG_NOSIGNAL
    // turns a closed connection into an error return instead of a SIGPIPE that would end the test
    // process.
    ssize_t sent = send(fd_, bytes + done, length - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd_, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool LoopbackPeer::ReadExactly(size_t length, std::vector<uint8_t>* out,
                               std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  uint8_t chunk[65536];
  size_t done = 0;
  while (done < length) {
    // Asking for no more than is missing leaves later bytes in the socket for the next read. For a
    // length of 70000 the first call asks for 65536 bytes; if they all come, the second asks for
    // 4464. Bytes that arrived before a failure stay in *out.
    size_t want = std::min(sizeof(chunk), length - done);
    ssize_t got = recv(fd_, chunk, want, 0);
    if (got > 0) {
      out->insert(out->end(), chunk, chunk + got);
      done += static_cast<size_t>(got);
    } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd_, POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool LoopbackPeer::WaitClosed(std::vector<uint8_t>* rest, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
    if (got == 0) return true;
    if (got > 0) {
      if (rest) rest->insert(rest->end(), chunk, chunk + got);
      continue;
    }
    if (errno == EAGAIN || errno == EINTR) {
      if (!WaitFor(fd_, POLLIN, deadline)) return false;
      continue;
    }
    return true;  // reset
  }
}

void LoopbackPeer::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void LoopbackPeer::Reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset
  // instead of a FIN. The option therefore has to be set before Close.
  linger abort{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  Close();
}

void LoopbackPeer::Close() {
  if (fd_ >= 0) close(fd_);
  // Marks the socket as closed, so that the destructor does not close the same number again after
  // Reset or Close.
  fd_ = -1;
}

LoopbackListener::LoopbackListener(int backlog, int receive_buffer) {
  fd_ = BindLoopback();
  if (fd_ < 0) return;
  // Set before listen because accepted connections inherit the buffer size, and the TCP window
  // scale is settled during the handshake.
  if (receive_buffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  }
  if (listen(fd_, backlog) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  // Accept relies on this: with no connection waiting, accept4 must return EAGAIN so that the poll
  // with its deadline gets its turn.
  SetNonBlocking(fd_);
  port_ = BoundPort(fd_);
}

LoopbackListener::~LoopbackListener() {
  for (int filler : fillers_) close(filler);
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<LoopbackPeer> LoopbackListener::Accept(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so the flag is
    // asked for here.
    int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<LoopbackPeer>(fd);
    if (errno != EAGAIN && errno != EINTR) return nullptr;
    if (!WaitFor(fd_, POLLIN, deadline)) return nullptr;
  }
}

bool LoopbackListener::QueueFull() const {
  // For a listener the kernel reports the accept queue in these two fields.
  tcp_info info{};
  socklen_t size = sizeof(info);
  if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  // The comparison is strict because the kernel lets one connection more than the backlog wait.
  // With backlog 0 an empty queue gives 0 > 0, not full, and one waiting connection gives 1 > 0,
  // full.
  return info.tcpi_unacked > info.tcpi_sacked;  // waiting children > backlog
}

// Eight attempts are plenty for backlog 0, where one waiting connection fills the queue. A backlog
// of 16 would need 17 and could not be filled here.
bool LoopbackListener::FillBacklog() {
  for (int attempt = 0; attempt < 8 && !QueueFull(); ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    fillers_.push_back(fd);
    sockaddr_in address = LoopbackAddress(port_);
    // The result is ignored: a non-blocking connect usually returns before the handshake is done,
    // and QueueFull decides whether it counted.
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    WaitUntil([this] { return QueueFull(); }, std::chrono::milliseconds(1000));
  }
  return QueueFull();
}

// Keeping the bound socket open holds the port, so no other program can start listening on it in
// the meantime.
RefusingPort::RefusingPort() {
  fd_ = BindLoopback();
  if (fd_ >= 0) port_ = BoundPort(fd_);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

LoopbackClient::LoopbackClient(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(port);
  connected_ =
      fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

void LoopbackClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool LoopbackClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Searches everything received so far, so a marker split over two reads is found and one that is
// already there returns at once. The bytes stay until Take removes them.
bool LoopbackClient::ReadUntil(std::string_view marker, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (received_.find(marker) == std::string::npos) {
    if (!ReadSome(deadline)) return false;
  }
  return true;
}

bool LoopbackClient::ReadToEnd(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!ended_) {
    // ReadSome returns false both for a timeout and for the end of the stream; ended_ tells them
    // apart.
    if (!ReadSome(deadline) && !ended_) return false;
  }
  return true;
}

std::string LoopbackClient::Take() { return std::exchange(received_, std::string()); }

bool LoopbackClient::ReadSome(Clock::time_point deadline) {
  if (ended_ || fd_ < 0) return false;
  // The time check comes first because poll reports waiting data even with a timeout of 0, so a
  // peer that keeps sending could otherwise hold the caller past the deadline.
  if (RemainingMs(deadline) <= 0 || !WaitFor(fd_, POLLIN, deadline)) return false;
  char buffer[65536];
  ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
  if (got <= 0) {
    if (got < 0 && errno == EINTR) return true;
    // A receive error other than EINTR counts as the end too, so a reset also satisfies ReadToEnd.
    ended_ = true;
    return false;
  }
  received_.append(buffer, static_cast<size_t>(got));
  return true;
}

}  // namespace msgproxy::test
