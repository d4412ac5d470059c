// A string-keyed hash map that can be searched with a string_view, so that a lookup on the
// data path allocates no key.
#ifndef MSGPROXY_PROXY_STRING_MAP_H_
#define MSGPROXY_PROXY_STRING_MAP_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace msgproxy {

// FNV-1a over the bytes, finished with a multiply-xorshift: item and worker keys are short
// ("ID_Key"), where this costs a fraction of the library's general-purpose hash.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    h ^= h >> 32;
    h *= 0x9e3779b97f4a7c15ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

}  // namespace msgproxy

#endif  // MSGPROXY_PROXY_STRING_MAP_H_
