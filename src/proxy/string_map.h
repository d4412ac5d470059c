// A string-keyed hash map that can be searched with a string_view, so that a lookup on the
// data path allocates no key.
#ifndef MSGPROXY_PROXY_STRING_MAP_H_
#define MSGPROXY_PROXY_STRING_MAP_H_

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace msgproxy {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

}  // namespace msgproxy

#endif  // MSGPROXY_PROXY_STRING_MAP_H_
