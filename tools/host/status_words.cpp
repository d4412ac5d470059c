/*
 * Puts a status code and its detail into words, taking the texts from MsgStatusText.
 */
#include "host/status_words.h"

#include <string_view>

#include "msgproxy/msgproxy.h"

namespace msgproxy::host {

const char* StatusWords(int32_t code) {
  const char* words = MsgStatusText(code);
  // The text for -1 serves as the mark of an undefined code; string_view makes this compare
  // characters, not pointers.
  return std::string_view(words) == MsgStatusText(-1) ? nullptr : words;
}

std::string DescribeStatus(int32_t code, int32_t detail) {
  const char* words = StatusWords(code);
  if (!words) return "status " + std::to_string(code);
  if (code == kMsgStatusLoggedIn && detail == 1) return "logged in again";
  if (code == kMsgStatusCleared)
    return std::string(words) + " (kind " + std::to_string(detail) + ")";
  return words;
}

}  // namespace msgproxy::host
