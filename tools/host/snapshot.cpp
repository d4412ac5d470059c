/*
 * Decodes a binary block, a fixed header followed by equally wide records, into a Snapshot.
 * DecodeSnapshot reads the header fields at their offsets, checks the announced width and count
 * against the real length, and only then walks the records. It fills a local Snapshot and moves it
 * to the caller as the last step.
 */
#include "host/snapshot.h"

#include <cstring>

#include "msgproxy/msgproxy.h"

namespace msgproxy::host {
namespace {

// Records of width 0 take no room in the block, so their count is not bounded by its size.
constexpr int32_t kMaxEmptyRecords = 1 << 20;

// Builds the value byte by byte, least significant first, so neither the host's byte order nor the
// alignment of `at` matters: 01 02 00 00 gives 513.
int32_t ReadInt32(const uint8_t* at) {
  uint32_t value = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                   static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
  return static_cast<int32_t>(value);
}

// Only trailing zeros go; a zero between other bytes is kept, and an all-zero record becomes an
// empty string.
std::string TrimZeros(const uint8_t* at, size_t width) {
  size_t end = width;
  while (end > 0 && at[end - 1] == 0) --end;
  return std::string(reinterpret_cast<const char*>(at), end);
}

}  // namespace

bool DecodeSnapshot(const uint8_t* block, size_t length, Snapshot* snapshot, std::string* error) {
  if (!block || length < kMsgSnapshotHeaderSize) {
    *error = "the block has " + std::to_string(block ? length : 0) + " bytes, less than its " +
             std::to_string(kMsgSnapshotHeaderSize) + "-byte header";
    return false;
  }
  Snapshot s;
  // Bounded to 8 because an id that fills its field has no terminating zero.
  size_t id_length = strnlen(reinterpret_cast<const char*>(block), 8);
  s.id.assign(reinterpret_cast<const char*>(block), id_length);
  s.zero = ReadInt32(block + offsetof(MsgSnapshotHeader, zero));
  s.date = ReadInt32(block + offsetof(MsgSnapshotHeader, date));
  s.version = ReadInt32(block + offsetof(MsgSnapshotHeader, version));
  s.window_start = ReadInt32(block + offsetof(MsgSnapshotHeader, window_start));
  s.window_end = ReadInt32(block + offsetof(MsgSnapshotHeader, window_end));
  s.mark = static_cast<char>(block[offsetof(MsgSnapshotHeader, mark)]);
  s.record_width = ReadInt32(block + offsetof(MsgSnapshotHeader, record_width));
  s.record_slots = ReadInt32(block + offsetof(MsgSnapshotHeader, record_slots));
  s.record_count = ReadInt32(block + offsetof(MsgSnapshotHeader, record_count_in_block));
  // Must precede the unsigned arithmetic below, where a negative value would turn into a huge one.
  if (s.record_width < 0 || s.record_count < 0) {
    *error = "the header gives a negative record width (" + std::to_string(s.record_width) +
             ") or count (" + std::to_string(s.record_count) + ")";
    return false;
  }
  // The product is formed in 64 bits, as two large int32_t values would overflow 32.
  uint64_t record_bytes = static_cast<uint64_t>(s.record_width) * s.record_count;
  size_t available = length - kMsgSnapshotHeaderSize;
  if (record_bytes > available) {
    *error = "the header announces " + std::to_string(s.record_count) + " records of " +
             std::to_string(s.record_width) + " bytes, but the block holds only " +
             std::to_string(available) + " bytes after the header";
    return false;
  }
  if (s.record_width == 0 && s.record_count > kMaxEmptyRecords) {
    *error = "the header announces " + std::to_string(s.record_count) + " records of 0 bytes";
    return false;
  }
  s.records.reserve(s.record_count);
  const uint8_t* at = block + kMsgSnapshotHeaderSize;
  for (int32_t i = 0; i < s.record_count; ++i, at += s.record_width) {
    s.records.push_back(TrimZeros(at, s.record_width));
  }
  // Cannot wrap, given the check above. With 59 bytes available and 3 records of 16, 11 are left
  // over.
  s.extra_bytes = available - record_bytes;
  *snapshot = std::move(s);
  return true;
}

}  // namespace msgproxy::host
