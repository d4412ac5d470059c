// A frame as a test saw it on the wire, and the scanner's sink that collects such frames.
#ifndef MSGPROXY_TESTS_SUPPORT_WIRE_FRAME_H_
#define MSGPROXY_TESTS_SUPPORT_WIRE_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "transport/frame.h"

namespace msgproxy::test {

struct WireFrame {
  int32_t kind = 0;          // 1 text, 2 binary
  bool checksum_ok = false;  // the first byte is the sum of the others
  std::string text;          // kind 1: the command text; kind 2: header line and raw bytes
};

// Appends every frame that ScanFrames hands it to `out` (not owned; it outlives the
// collector). The scanning thread only; never fails.
class FrameCollector final : public IFrameSink {
 public:
  explicit FrameCollector(std::deque<WireFrame>* out) : out_(out) {}
  int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) override;

 private:
  std::deque<WireFrame>* out_;
};

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_WIRE_FRAME_H_
