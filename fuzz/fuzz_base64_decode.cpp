// Base64Decode of arbitrary text: stays inside its buffer, and re-encoding what it gave
// decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/text_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> out(size);
  size_t length = out.size();
  if (msgproxy::Base64Decode(text, out.data(), &length) == 0) {
    if (size != 0) std::abort();  // a buffer as long as the text always suffices
    return 0;
  }
  if (length > size * 3 / 4 + 1) std::abort();
  std::string encoded;
  if (msgproxy::Base64Encode(out.data(), length, &encoded) == 0) std::abort();
  std::vector<uint8_t> again(encoded.size() + 1);
  size_t again_length = again.size();
  if (msgproxy::Base64Decode(encoded, again.data(), &again_length) == 0) std::abort();
  if (again_length != length || std::memcmp(again.data(), out.data(), length) != 0) std::abort();
  return 0;
}
