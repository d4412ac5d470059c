/*
 * Cuts the text at its first CR or LF, then builds the output byte by byte, escaping where needed.
 */
#include "log/log_text.h"

namespace msgproxy {

std::string LogSafeText(std::string_view text, size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string_view::npos) text = text.substr(0, end);
  std::string out;
  for (unsigned char c : text) {
    char piece[4];
    size_t size = 1;
    if (c == '\\') {
      piece[0] = piece[1] = '\\';
      size = 2;
    } else if (c >= 0x20 && c <= 0x7e) {
      piece[0] = static_cast<char>(c);
    } else {
      piece[0] = '\\';
      piece[1] = 'x';
      piece[2] = kHex[c >> 4];
      piece[3] = kHex[c & 15];
      size = 4;
    }
    // Tested before appending, so no escape is split: with limit 4, 'a' then byte 0x01 gives
    // "a...".
    if (out.size() + size > limit) return out + "...";
    out.append(piece, size);
  }
  return out;
}

}  // namespace msgproxy
