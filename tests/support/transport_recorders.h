// What a transport under test hands its owner: the frames it cuts (kind and bytes, as the
// received-frame queue would take them) and the ends of its connections.
#ifndef MSGPROXY_TESTS_SUPPORT_TRANSPORT_RECORDERS_H_
#define MSGPROXY_TESTS_SUPPORT_TRANSPORT_RECORDERS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/frame.h"
#include "transport/transport_owner.h"

namespace msgproxy::test {

// One frame as handed over: its kind and bytes (the checksum byte first).
struct PostedFrame {
  int32_t kind = 0;
  std::string bytes;
  // The text after the checksum byte.
  std::string text() const { return bytes.empty() ? std::string() : bytes.substr(1); }
};

// Keeps every frame posted to it, from any thread.
class FrameRecorder final : public IFrameSink {
 public:
  int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) override;
  std::vector<PostedFrame> Frames();
  size_t Count();
  // The texts of the frames so far, in order.
  std::vector<std::string> Texts();
  // Waits until `count` frames have been posted; false after `limit`.
  bool WaitCount(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Whether the recorder takes more frames (a full frame queue when false).
  bool HasRoom() override { return room_.load(); }
  void SetRoom(bool room) { room_ = room; }

 private:
  std::atomic<bool> room_{true};
  std::mutex mutex_;
  std::vector<PostedFrame> frames_;  // guarded by mutex_
};

// Counts the ends of connections that the transport reports.
class CloseRecorder final : public ITransportOwner {
 public:
  void OnTransportClose() override { closes += 1; }
  std::atomic<int> closes{0};
};

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_TRANSPORT_RECORDERS_H_
