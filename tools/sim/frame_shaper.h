// What the fault switches do to the bytes of one outgoing frame: a wrong checksum, an oversize
// text frame or garbage in front of it, and the cut into separate writes.
#ifndef MSGPROXY_TOOLS_SIM_FRAME_SHAPER_H_
#define MSGPROXY_TOOLS_SIM_FRAME_SHAPER_H_

#include <cstdint>
#include <random>
#include <vector>

#include "tools/sim/faults.h"

namespace msgproxy::sim {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kOversizeFrameLength = 1100;

// A text frame of 1100 bytes (over the 1024-byte limit) with a correct checksum.
Bytes OversizeFrame();
// 16 to 63 seeded bytes none of which is a frame marker (0x02, 0x03, 0x04), so a client skips
// them.
Bytes GarbageBytes(std::mt19937_64& rng);

// The writes that carry `frame` under `faults`, in order; `rng` drives the garbage and the
// random cuts. Without faults: one write holding the frame unchanged.
std::vector<Bytes> ShapeFrame(Bytes frame, const SimFaults& faults, std::mt19937_64& rng);

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_FRAME_SHAPER_H_
