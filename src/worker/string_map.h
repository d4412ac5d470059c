// A string-keyed hash map that can be searched with a string_view, so that a lookup on the
// data path allocates no key.
#ifndef MSGPROXY_WORKER_STRING_MAP_H_
#define MSGPROXY_WORKER_STRING_MAP_H_

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace msgproxy {

// Eight bytes at a time, each word mixed by a multiply and a shift: item and worker keys are
// short ("ID_Key"), where this costs a fraction of the library's general-purpose hash.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const {
    const char* p = text.data();
    size_t n = text.size();
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    while (n >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      h = (h ^ word) * 0xff51afd7ed558ccdull;
      h ^= h >> 32;
      p += 8;
      n -= 8;
    }
    if (n > 0) {
      uint64_t word = 0;
      std::memcpy(&word, p, n);
      h = (h ^ word) * 0xc4ceb9fe1a85ec53ull;
      h ^= h >> 29;
    }
    return static_cast<size_t>(h);
  }
};

template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

}  // namespace msgproxy

#endif  // MSGPROXY_WORKER_STRING_MAP_H_
