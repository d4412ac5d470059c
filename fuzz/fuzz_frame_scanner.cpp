// Feeds arbitrary bytes, in chunks of varying size, into a receive buffer of the transports'
// size the way a receiving socket does, once per compaction policy, and checks the scanner's
// invariants: the fill never grows past the buffer or past what was there, every frame handed
// over lies inside the filled part of the buffer inside its own envelope, and the frame count
// matches the hand-overs.
//
// Input: byte 0 = how often the stream repeats (so the buffer can fill up), bytes 1-2 = seed of
// the chunk sizes, byte 3 = largest chunk size (a power of two), then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "transport/frame.h"

namespace {

using msgproxy::kFrameBinary;
using msgproxy::kFrameEnd;
using msgproxy::kFrameText;
using msgproxy::kKindBinary;
using msgproxy::kKindText;
using msgproxy::kMaxReceiveChunk;
using msgproxy::kMaxTextFrame;
using msgproxy::kReceiveBufferSize;

void Check(bool condition) {
  if (!condition) std::abort();
}

class CheckingSink : public msgproxy::IFrameSink {
 public:
  int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) override {
    ++posted;
    Check(data >= lo && data + length <= hi);
    if (kind == kKindText) {
      Check(length >= 1 && length <= kMaxTextFrame - 2);
      Check(data - 1 >= lo && data[-1] == kFrameText);
      Check(data + length < hi && data[length] == kFrameEnd);
    } else {
      Check(kind == kKindBinary);
      Check(data - 5 >= lo && data[-5] == kFrameBinary);
      const uint32_t claimed = uint32_t{data[-4]} | (uint32_t{data[-3]} << 8) |
                               (uint32_t{data[-2]} << 16) | (uint32_t{data[-1]} << 24);
      Check(claimed == length);
      Check(data + length < hi && data[length] == kFrameEnd);
    }
    // Touch every byte handed over, as the queue's copy does.
    checksum += msgproxy::FrameChecksum(data, length);
    return 1;
  }

  const uint8_t* lo = nullptr;
  const uint8_t* hi = nullptr;
  size_t posted = 0;
  uint8_t checksum = 0;
};

uint32_t Next(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

void Run(msgproxy::ScanPolicy policy, const uint8_t* stream, size_t size, int repeats,
         uint32_t seed, uint32_t max_chunk) {
  // Exactly the buffer's size on the heap, so the sanitizer sees any byte outside it.
  auto buffer = std::make_unique<uint8_t[]>(kReceiveBufferSize);
  size_t fill = 0;
  CheckingSink sink;
  uint32_t state = seed | 1;
  // Each scan looks at the whole fill again; past this many bytes scanned the chunks are as
  // large as the socket allows, which keeps one input fast.
  size_t work = 0;
  constexpr size_t kWorkBudget = size_t{1} << 16;
  for (int r = 0; r < repeats; ++r) {
    size_t done = 0;
    while (done < size) {
      const size_t room = std::min(kReceiveBufferSize - fill, kMaxReceiveChunk);
      if (room == 0) {
        // The socket asks for 0 bytes, the connection ends and the next one starts empty.
        fill = 0;
        continue;
      }
      const size_t want = work > kWorkBudget ? room : size_t{1} + Next(state) % max_chunk;
      const size_t n = std::min({room, want, size - done});
      std::memcpy(buffer.get() + fill, stream + done, n);
      done += n;
      fill += n;
      sink.lo = buffer.get();
      sink.hi = buffer.get() + fill;
      const size_t before = sink.posted;
      const msgproxy::ScanResult result = ScanFrames(buffer.get(), fill, policy, sink);
      Check(result.fill <= fill && result.fill <= kReceiveBufferSize);
      Check(result.frames == sink.posted - before);
      fill = result.fill;
      work += fill + n;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int repeats = 1 + data[0] % 64;
  const uint32_t seed = (uint32_t{data[1]} << 8) | data[2];
  const uint32_t max_chunk = uint32_t{1} << (data[3] % 17);
  for (msgproxy::ScanPolicy policy :
       {msgproxy::ScanPolicy::kPushSocket, msgproxy::ScanPolicy::kPullChannel,
        msgproxy::ScanPolicy::kHttpSocket}) {
    Run(policy, data + 4, size - 4, repeats, seed, max_chunk);
  }
  return 0;
}
