// The gzip decoder of response bodies (the gzip format of RFC 1952), on zlib.
#ifndef MSGPROXY_TRANSPORT_HTTP_GZIP2A_H_
#define MSGPROXY_TRANSPORT_HTTP_GZIP2A_H_

#include <cstdint>

namespace msgproxy {

// Decompresses the `length` bytes at `data`: one gzip member or several in a row, and nothing
// else. On success returns 1; `*out` receives a new[] buffer holding the decompressed bytes
// followed by one zero byte (not counted), `*out_length` their count (0 for an empty member);
// the caller frees the buffer with delete[]. On failure (missing arguments, a length below 1,
// bytes that are not complete gzip members, an output that a 32-bit count cannot hold, out of
// memory) returns 0 with `*out` null and `*out_length` 0. Any thread; no state.
int32_t Gzip2A(int32_t length, const uint8_t* data, uint8_t** out, int32_t* out_length);

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_HTTP_GZIP2A_H_
