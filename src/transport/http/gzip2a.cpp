#include "transport/http/gzip2a.h"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace msgproxy {

namespace {

constexpr size_t kInflateChunk = 16384;
// The output and its terminating zero must stay countable in 32 bits.
constexpr size_t kMaxOutput = static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 1;

// Inflates every member of `data` into `output`; false on any malformed, truncated or
// oversized input.
bool InflateMembers(const uint8_t* data, size_t length, std::vector<uint8_t>* output) {
  z_stream stream{};
  // 15 window bits plus 16: the gzip wrapper only (no zlib or raw streams).
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(length);
  uint8_t chunk[kInflateChunk];
  bool ok = false;
  for (;;) {
    stream.next_out = chunk;
    stream.avail_out = sizeof(chunk);
    int result = inflate(&stream, Z_NO_FLUSH);
    size_t produced = sizeof(chunk) - stream.avail_out;
    if (output->size() + produced > kMaxOutput) break;
    output->insert(output->end(), chunk, chunk + produced);
    if (result == Z_STREAM_END) {
      if (stream.avail_in == 0) {
        ok = true;
        break;
      }
      if (inflateReset(&stream) != Z_OK) break;  // another member follows
      continue;
    }
    // Z_OK made progress; anything else (a data error, or no progress possible because the
    // input ended inside a member) fails.
    if (result != Z_OK) break;
  }
  inflateEnd(&stream);
  return ok;
}

}  // namespace

int32_t Gzip2A(int32_t length, const uint8_t* data, uint8_t** out, int32_t* out_length) {
  if (out) *out = nullptr;
  if (out_length) *out_length = 0;
  if (!data || !out || !out_length || length < 1) return 0;
  std::vector<uint8_t> output;
  try {
    if (!InflateMembers(data, static_cast<size_t>(length), &output)) return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  auto* buffer = new (std::nothrow) uint8_t[output.size() + 1];
  if (!buffer) return 0;
  if (!output.empty()) std::memcpy(buffer, output.data(), output.size());
  buffer[output.size()] = 0;
  *out = buffer;
  *out_length = static_cast<int32_t>(output.size());
  return 1;
}

}  // namespace msgproxy
