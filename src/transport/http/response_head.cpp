/*
 * Cuts a raw response head into a flat list, each recorded name directly followed by its value.
 */
#include "transport/http/response_head.h"

namespace msgproxy {

bool ParseResponseHead(std::string_view raw, std::vector<std::string>* headers) {
  // The added 1 counts the terminating zero: 1023 characters pass, 1024 do not.
  if (raw.size() + 1 > kRawHeadLimit) return false;
  size_t position = 0;
  for (;;) {
    size_t cr = raw.find('\r', position);
    if (cr == std::string_view::npos) break;
    std::string_view line = raw.substr(position, cr - position);
    position = cr + 1;
    if (position < raw.size() && raw[position] == '\n') ++position;
    if (line.empty()) break;
    size_t colon = line.find(':');
    // "A: " is recorded with an empty value, "A:" is passed over.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= line.size() ||
        line[colon + 1] != ' ') {
      continue;  // the status line, or a line without "name: "
    }
    headers->emplace_back(line.substr(0, colon));
    headers->emplace_back(line.substr(colon + 2));
  }
  return true;
}

}  // namespace msgproxy
