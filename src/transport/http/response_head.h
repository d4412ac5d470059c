// The reading of a response head into header names and values. Pure: no I/O.
#ifndef MSGPROXY_TRANSPORT_HTTP_RESPONSE_HEAD_H_
#define MSGPROXY_TRANSPORT_HTTP_RESPONSE_HEAD_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace msgproxy {

// Room for the raw head of a response, its terminating zero included.
inline constexpr size_t kRawHeadLimit = 1024;

// Reads `raw`, the head of a response as its status line and header lines each ended by CR LF,
// then an empty line. The text is cut into lines at each CR (an LF after it is skipped); the
// reading stops at the first empty line, or where no CR follows. A line is recorded only when
// its first ':' is neither absent nor its first character and is followed by a blank: the name
// is the text before the colon, the value the text after colon and blank. Each recorded line
// appends its name and then its value to `headers`.
// Returns false, appending nothing, when `raw` with a terminating zero does not fit in
// kRawHeadLimit bytes; else true.
bool ParseResponseHead(std::string_view raw, std::vector<std::string>* headers);

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_HTTP_RESPONSE_HEAD_H_
