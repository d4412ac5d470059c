/*
 * Splits each posted frame into its checksum byte and its text and appends the result to the
 * test's deque.
 */
#include "support/wire_frame.h"

#include <utility>

namespace msgproxy::test {

int32_t FrameCollector::PostFrame(int32_t kind, const uint8_t* data, size_t length) {
  WireFrame frame;
  frame.kind = kind;
  // An empty frame has no checksum byte to read and keeps checksum_ok false; a single byte gives
  // an empty text.
  if (length > 0) {
    frame.text.assign(reinterpret_cast<const char*>(data + 1), length - 1);
    frame.checksum_ok = FrameChecksum(data + 1, length - 1) == data[0];
  }
  out_->push_back(std::move(frame));
  return 1;
}

}  // namespace msgproxy::test
