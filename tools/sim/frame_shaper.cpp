/*
 * Turns one frame into the list of writes that carry it. The checksum is altered first, then
 * garbage, oversize frame and frame are joined into one stream, and only then is that stream cut,
 * so cuts can fall inside the added bytes too.
 */
#include "tools/sim/frame_shaper.h"

#include <algorithm>
#include <string>

#include "transport/frame.h"

namespace msgproxy::sim {

// The frame around the text adds three bytes, so 1097 letters give 1100.
Bytes OversizeFrame() { return TextFrame(std::string(kOversizeFrameLength - 3, 'X')); }

Bytes GarbageBytes(std::mt19937_64& rng) {
  Bytes bytes(16 + rng() % 48);
  for (auto& byte : bytes) {
    do {
      byte = static_cast<uint8_t>(rng());
    } while (byte == kFrameText || byte == kFrameEnd || byte == kFrameBinary);
  }
  return bytes;
}

std::vector<Bytes> ShapeFrame(Bytes frame, const SimFaults& faults, std::mt19937_64& rng) {
  if (faults.bad_checksum && !frame.empty()) {
    // A text frame has its checksum right after the marker, a binary one at offset 5. A byte of
    // 0xFF wraps to 0, which is still wrong.
    if (frame[0] == kFrameText && frame.size() > 1) ++frame[1];
    if (frame[0] == kFrameBinary && frame.size() > 5) ++frame[5];
  }
  Bytes stream;
  if (faults.garbage) {
    Bytes garbage = GarbageBytes(rng);
    stream.insert(stream.end(), garbage.begin(), garbage.end());
  }
  if (faults.oversize_frame) {
    Bytes oversize = OversizeFrame();
    stream.insert(stream.end(), oversize.begin(), oversize.end());
  }
  stream.insert(stream.end(), frame.begin(), frame.end());

  std::vector<Bytes> writes;
  switch (faults.split_writes) {
    case SplitWrites::kNone:
      writes.push_back(std::move(stream));
      break;
    case SplitWrites::kByte:
      for (uint8_t byte : stream) writes.push_back(Bytes{byte});
      break;
    case SplitWrites::kRandom: {
      std::vector<size_t> cuts;
      // A stream of one byte has no inner cut point, and the modulo below would divide by zero.
      size_t count = stream.size() > 1 ? 1 + rng() % 4 : 0;
      for (size_t i = 0; i < count; ++i) cuts.push_back(1 + rng() % (stream.size() - 1));
      cuts.push_back(stream.size());
      std::sort(cuts.begin(), cuts.end());
      size_t at = 0;
      for (size_t cut : cuts) {
        // Equal cuts would give empty writes. For 10 bytes, cuts 3, 3, 7 and 10 give writes of 3,
        // 4 and 3 bytes.
        if (cut <= at) continue;
        writes.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                            stream.begin() + static_cast<std::ptrdiff_t>(cut));
        at = cut;
      }
      break;
    }
  }
  return writes;
}

}  // namespace msgproxy::sim
