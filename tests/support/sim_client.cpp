/*
 * Opens a blocking loopback TCP socket, writes encoded frames to it and cuts the received bytes
 * back into frames. Next, WaitText and WaitClosed all read through Receive, which does one poll
 * and one recv, logs the bytes in raw_ and scans buffer_ into frames_. Bytes of an unfinished
 * frame stay in the buffer for the next read. A successful Connect drops what an earlier
 * connection left, while Close keeps frames already cut readable.
 */
#include "support/sim_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "transport/frame.h"

namespace msgproxy::test {

SimClient::~SimClient() { Close(); }

bool SimClient::Connect(uint16_t port) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    Close();
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  closed_ = false;
  fill_ = 0;
  frames_.clear();
  raw_.clear();
  return true;
}

void SimClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second Close harmless and lets Receive refuse to read.
  fd_ = -1;
}

bool SimClient::SendBytes(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // With MSG_NOSIGNAL a peer that has gone gives an error return instead of a SIGPIPE that would
    // end the test process. A send may take only part of the bytes, so the loop goes on from
    // `sent`.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool SimClient::SendText(std::string_view text) { return SendBytes(TextFrame(text)); }

bool SimClient::SendOrder(std::string_view header_line, std::string_view raw) {
  std::string header(header_line);
  header += "\r\n";
  return SendBytes(BinaryFrame(header, raw));
}

bool SimClient::Receive(std::chrono::milliseconds limit) {
  if (fd_ < 0 || closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  // A negative timeout would make poll wait without end, so callers pass only a remaining time
  // above zero.
  int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (ready <= 0) return false;
  // Room must be left for recv: with a length of 0 it would return 0, which is read below as a
  // close.
  if (fill_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  ssize_t n = ::recv(fd_, buffer_.data() + fill_, buffer_.size() - fill_, 0);
  if (n <= 0) {
    // An orderly close (0) and a socket error (below 0) both count as closed; a poll timeout above
    // does not.
    closed_ = true;
    return false;
  }
  // Starts at the old fill_, so leftover bytes of a partial frame are not logged twice.
  raw_.insert(raw_.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(fill_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(fill_) + n);
  fill_ += static_cast<size_t>(n);
  FrameCollector collector(&frames_);
  fill_ = ScanFrames(buffer_.data(), fill_, ScanPolicy::kPushSocket, collector).fill;
  return true;
}

std::optional<WireFrame> SimClient::Next(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (frames_.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Receive can succeed with only part of a frame, so the loop retries with the time left: of
    // 3000 ms, 1800 remain after 1200.
    if (left.count() <= 0 || !Receive(left)) {
      if (frames_.empty()) return std::nullopt;
    }
  }
  WireFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::optional<WireFrame> SimClient::WaitText(std::string_view prefix,
                                             std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked before the queue is looked at, so a limit of 0 finds nothing here even if frames are
    // waiting, whereas Next would still hand one out.
    if (left.count() <= 0) return std::nullopt;
    auto frame = Next(left);
    if (!frame) return std::nullopt;
    if (frame->kind == kKindText && frame->text.compare(0, prefix.size(), prefix) == 0) {
      return frame;
    }
  }
}

bool SimClient::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The result is not needed: after data, timeout or close, the loop rechecks closed_ and the
    // deadline.
    Receive(left);
  }
  return true;
}

}  // namespace msgproxy::test
