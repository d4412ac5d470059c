// Text that came from outside the module (a server's answer) made fit for one log line.
#ifndef MSGPROXY_LOG_LOG_TEXT_H_
#define MSGPROXY_LOG_LOG_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace msgproxy {

// `text` up to its first line end, with every byte outside 0x20-0x7e (and '\') written as \xNN
// (\\), cut to at most `limit` bytes of output with "..." after the cut. Pure; any thread.
std::string LogSafeText(std::string_view text, size_t limit = 80);

}  // namespace msgproxy

#endif  // MSGPROXY_LOG_LOG_TEXT_H_
