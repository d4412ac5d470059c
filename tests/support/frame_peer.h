// A scripted push server for worker tests: accepts the module's connection on loopback and
// reads and writes whole frames. Every wait is bounded.
#ifndef MSGPROXY_TESTS_SUPPORT_FRAME_PEER_H_
#define MSGPROXY_TESTS_SUPPORT_FRAME_PEER_H_

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_peer.h"
#include "support/wire_frame.h"

namespace msgproxy::test {

class FramePeer {
 public:
  explicit FramePeer(std::unique_ptr<LoopbackPeer> peer) : peer_(std::move(peer)) {}

  // The next frame the module sent, or nothing within `limit`.
  std::optional<WireFrame> ReadFrame(std::chrono::milliseconds limit = kPeerWait);
  // Reads frames until one whose text starts with `prefix` arrives (others are kept in
  // skipped()); its text, or nothing within `limit`.
  std::optional<std::string> WaitFor(const std::string& prefix,
                                     std::chrono::milliseconds limit = kPeerWait);
  // Whether a frame arrives within `limit` (for checks that nothing is sent).
  bool Quiet(std::chrono::milliseconds limit);
  bool SendText(const std::string& text);
  bool SendRaw(const std::vector<uint8_t>& bytes) { return peer_->Write(bytes); }
  LoopbackPeer& peer() { return *peer_; }
  const std::vector<std::string>& skipped() const { return skipped_; }

 private:
  std::unique_ptr<LoopbackPeer> peer_;
  std::vector<uint8_t> buffer_;
  std::deque<WireFrame> frames_;
  std::vector<std::string> skipped_;
};

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_FRAME_PEER_H_
