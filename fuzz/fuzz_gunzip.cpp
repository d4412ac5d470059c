// Feeds arbitrary bytes to the gzip decoder of response bodies: it must never crash, and must
// either fail cleanly (no buffer, length 0) or hand back a zero-terminated buffer whose bytes
// encode back to the same text.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/http/gzip2a.h"

namespace {

std::vector<uint8_t> GzipOf(const uint8_t* data, size_t length) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    abort();
  }
  std::vector<uint8_t> out(deflateBound(&stream, length) + 32);
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) abort();
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  uint8_t* out = reinterpret_cast<uint8_t*>(&size);  // must be overwritten
  int32_t length = -1;
  int32_t result = msgproxy::Gzip2A(static_cast<int32_t>(size), data, &out, &length);
  if (!result) {
    if (out != nullptr || length != 0) abort();
    return 0;
  }
  if (out == nullptr || length < 0 || out[length] != 0) abort();
  if (length <= 65536) {
    std::vector<uint8_t> again = GzipOf(out, static_cast<size_t>(length));
    uint8_t* round = nullptr;
    int32_t round_length = 0;
    if (!msgproxy::Gzip2A(static_cast<int32_t>(again.size()), again.data(), &round,
                          &round_length) ||
        round_length != length || std::memcmp(round, out, static_cast<size_t>(length)) != 0) {
      abort();
    }
    delete[] round;
  }
  delete[] out;
  return 0;
}
