/*
 * Compresses a whole byte string into gzip form with a single deflate call.
 */
#include "httpd/gzip_body.h"

#include <zlib.h>

#include <stdexcept>

namespace msgproxy::httpd {

std::string GzipEncode(std::string_view bytes) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer instead of the zlib ones.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound needs the initialised stream; its upper bound gives the one Z_FINISH call room
  // for all the output.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  size_t written = out.size() - stream.avail_out;
  // Runs before the result is checked, so the throw below does not leak zlib's state.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(written);
  return out;
}

}  // namespace msgproxy::httpd
