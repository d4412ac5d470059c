/*
 * Derives a CID from an access key by splitting and substituting, and percent-encodes text byte by
 * byte for a URL; the two functions share no state.
 */
#include "transport/http/connect_cid.h"

#include <vector>

#include "crypto/text_codecs.h"

namespace msgproxy {

bool ConnectCidOf(std::string_view access_key, std::string* cid) {
  cid->clear();
  std::vector<std::string> fields = SplitText(access_key, ':');
  // "a:1-2:c:d" gives "1;2"; "a:b:c" has three fields and is refused.
  if (fields.size() != 4) return false;
  *cid = fields[1];
  for (char& c : *cid) {
    if (c == '-') c = ';';
  }
  return true;
}

std::string QueryValueText(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~;,:@!$'()*/";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Unsigned, so that a byte such as 0xE9 shifts to index 14 and becomes "%E9".
    const auto byte = static_cast<unsigned char>(c);
    const bool letter_or_digit = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                 (byte >= '0' && byte <= '9');
    if (letter_or_digit || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace msgproxy
