// Reading the block that IMsgProxy::ExecQuery hands out: the 41-byte MsgSnapshotHeader, then
// the records, each in record_width zero-padded bytes.
#ifndef MSGPROXY_TOOLS_HOST_SNAPSHOT_H_
#define MSGPROXY_TOOLS_HOST_SNAPSHOT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace msgproxy::host {

struct Snapshot {
  std::string id;  // bytes 0-7 up to the first zero
  int32_t zero = 0;
  int32_t date = 0;
  int32_t version = 0;
  int32_t window_start = 0;
  int32_t window_end = 0;
  char mark = 0;  // '0' continues the caller's series, '1' restarts it
  int32_t record_width = 0;
  int32_t record_slots = 0;
  int32_t record_count = 0;          // records in the block
  std::vector<std::string> records;  // each without its trailing zero padding
  size_t extra_bytes = 0;            // bytes after the last record (0 in a well-formed block)

  // The 1-based index of records[0] in the item's series, given the count the caller
  // passed to ExecQuery: after it for mark '0', 1 otherwise.
  int32_t FirstIndex(int32_t known_count) const { return mark == '0' ? known_count + 1 : 1; }
};

// Decodes `length` bytes at `block`. Returns false, with a one-line reason in `*error`, when
// the block is shorter than its header, the header's width or count is negative, or the
// records it announces do not fit; `*snapshot` is then unspecified. Never reads past `length`.
bool DecodeSnapshot(const uint8_t* block, size_t length, Snapshot* snapshot, std::string* error);

}  // namespace msgproxy::host

#endif  // MSGPROXY_TOOLS_HOST_SNAPSHOT_H_
