/*
 * Two stateless lookups on a request's kind: the page its URL names and the command text its body
 * carries.
 */
#include "transport/http/pull_request.h"

namespace msgproxy {

std::string_view PullPage(int32_t kind) {
  switch (kind) {
    case kPullConnect:
    case kPullLogin:
      return "conn.aspx";
    case kPullLogout:
      return "logout.aspx";
    case kPullGetData:
      return "getdata.aspx";
    case kPullAlive:
    case kPullRef:
    case kPullTag:
    case kPullRef2:
    case kPullChallengeReply:
    case kPullOrder:
      return "cmd.aspx";
    default:
      return {};
  }
}

std::string PullCommandText(int32_t kind, std::string_view text) {
  std::string command;
  command.reserve(text.size() + 4);
  switch (kind) {
    case kPullConnect:
    case kPullAlive:
    case kPullLogout:
    case kPullRef:
    case kPullTag:
    case kPullRef2:
      command += 'C';
      // One digit is enough, as the kinds listed here are 1 to 5 and 7: kind 4 with text "ab"
      // gives "C4{ab}".
      command += static_cast<char>('0' + kind);
      break;
    case kPullLogin:
      command = "CL";
      break;
    case kPullChallengeReply:
      command = "CR";
      break;
    default:
      // The poll and the order end here too, having no command text.
      return {};
  }
  command += '{';
  command.append(text);
  command += '}';
  return command;
}

}  // namespace msgproxy
