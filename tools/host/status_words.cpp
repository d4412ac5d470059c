#include "host/status_words.h"

#include "msgproxy/msgproxy.h"

namespace msgproxy::host {

const char* StatusWords(int32_t code) {
  switch (code) {
    case kMsgStatusLoggedIn:
      return "logged in";
    case kMsgStatusNoTransport:
      return "no transport for this connect mode";
    case kMsgStatusRetrying:
      return "connect failed, retrying";
    case kMsgStatusDisconnected:
      return "disconnected";
    case kMsgStatusLoginFailed:
      return "login failed";
    case kMsgStatusPushFailed:
      return "push connection failed";
    case kMsgStatusFallingBack:
      return "push socket failed, falling back to HTTP";
    case kMsgStatusNoAlive:
      return "no alive frame";
    case kMsgStatusCleared:
      return "records cleared";
    default:
      return nullptr;
  }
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
