// DecryptData of arbitrary text under an arbitrary key: never crashes, and a success gives at
// most the decoded bytes with no NUL among them. The first input byte splits key and text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/encrypt_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static msgproxy::CEncryptEngine* engine = [] {
    auto* e = new msgproxy::CEncryptEngine();
    if (e->AcquireContext() != 0) std::abort();
    return e;
  }();
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = data[0] % (input.size() + 1);
  std::string_view key = input.substr(0, split);
  std::string_view text = input.substr(split);
  std::string plain = "unchanged";
  int32_t status = engine->DecryptData(key, text, &plain);
  if (status == 0) {
    if (plain.size() > text.size() || plain.find('\0') != std::string::npos) std::abort();
  } else if (plain != "unchanged") {
    std::abort();
  }
  if ((key.empty() || text.empty()) && status != msgproxy::E_INVALIDARG) std::abort();
  return 0;
}
