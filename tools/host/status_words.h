// Words for the status codes that IMsgNotify::OnMsgStatus reports.
#ifndef MSGPROXY_TOOLS_HOST_STATUS_WORDS_H_
#define MSGPROXY_TOOLS_HOST_STATUS_WORDS_H_

#include <cstdint>
#include <string>

namespace msgproxy::host {

// The words of a status code ("logged in", "disconnected", ...), or null for a code the
// module does not define.
const char* StatusWords(int32_t code);

// The words of a status with its detail: "logged in again" for 100 with detail 1, "records
// cleared (kind 3)" for 300, "status 999" for an unknown code. Never empty.
std::string DescribeStatus(int32_t code, int32_t detail);

}  // namespace msgproxy::host

#endif  // MSGPROXY_TOOLS_HOST_STATUS_WORDS_H_
