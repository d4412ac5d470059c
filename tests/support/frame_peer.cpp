/*
 * Turns the byte stream of one connection into whole frames for a test. Received bytes gather in
 * buffer_, ScanFrames passes frames through a collector into frames_, and ReadFrame hands them out
 * from the front. WaitFor and Quiet both read through ReadFrame, so they share its queue and the
 * frames keep their order.
 */
#include "support/frame_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include "transport/frame.h"

namespace msgproxy::test {

std::optional<WireFrame> FramePeer::ReadFrame(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!frames_.empty()) {
      WireFrame frame = std::move(frames_.front());
      frames_.pop_front();
      return frame;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{peer_->fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t chunk[8192];
    ssize_t n = recv(peer_->fd(), chunk, sizeof(chunk), 0);
    if (n <= 0) {
      // The end of the stream gives up at once, without using the rest of the limit.
      if (n == 0) return std::nullopt;
      continue;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    FrameCollector collector(&frames_);
    ScanResult result =
        ScanFrames(buffer_.data(), buffer_.size(), ScanPolicy::kHttpSocket, collector);
    // Keeps the first result.fill bytes; the next chunk is appended behind them.
    buffer_.resize(result.fill);
  }
}

std::optional<std::string> FramePeer::WaitFor(const std::string& prefix,
                                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Passing on what is left of the limit keeps skipped frames from extending the wait.
    std::optional<WireFrame> frame = ReadFrame(left);
    if (!frame) return std::nullopt;
    if (frame->text.compare(0, prefix.size(), prefix) == 0) return frame->text;
    skipped_.push_back(frame->text);
  }
}

// True means that no frame came. A frame that did come goes back to the front, where the next
// ReadFrame finds it.
bool FramePeer::Quiet(std::chrono::milliseconds limit) {
  std::optional<WireFrame> frame = ReadFrame(limit);
  if (!frame) return true;
  frames_.push_front(std::move(*frame));
  return false;
}

bool FramePeer::SendText(const std::string& text) { return peer_->Write(TextFrame(text)); }

}  // namespace msgproxy::test
