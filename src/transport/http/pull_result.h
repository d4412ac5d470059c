// The result line at the head of every HTTP pull reply, and the values that a pull channel
// takes from a server and sends back in its URLs or envelopes. Pure: no I/O, no log.
//
// A result line is one XML element ended by CR LF:
//   <Result Code="0"/>                       accepted (Code "0" or empty)
//   <Result Code="0" SID="s1">P1;a7</Result> a connect reply: the SID, and the CID as the text
#ifndef MSGPROXY_TRANSPORT_HTTP_PULL_RESULT_H_
#define MSGPROXY_TRANSPORT_HTTP_PULL_RESULT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace msgproxy {

// The longest result line read; a longer one is refused unread (a CID that long could not go
// into a URL of at most 2047 bytes anyway).
inline constexpr size_t kMaxResultLine = 1024;

// Loads `line` as XML and reads the Code attribute of "/Result": 1 when it is "0" or empty;
// 0 when it is anything else, the text does not load, has no Result element or no Code, or is
// longer than kMaxResultLine.
int32_t CheckResult(std::string_view line);

// As CheckResult, and on acceptance reads the Result element's SID attribute and its text
// content (the CID). Returns 1 with both set. Returns 0 with both emptied when CheckResult
// would refuse or the SID is missing; returns 0 with the SID set and the CID emptied when the
// CID is absent or empty, or holds a byte that a URL's query would read as something else
// (see IsUrlValue).
int32_t ParseConnectResult(std::string_view line, std::string* sid, std::string* cid);

// Whether `value` can stand in a URL's query as it is: letters, digits and
// "-._~!$'()*,;:@/" only (not '&', '=', '+', '#', '%', '?', blanks, control or 8-bit bytes).
bool IsUrlValue(std::string_view value);
// Whether `value` can stand as the text of an XML element as it is: no '<', '&' or NUL.
bool IsXmlText(std::string_view value);

// `value` with every byte that IsUrlValue does not allow written as "%" and two upper-case
// hexadecimal digits; a value that IsUrlValue accepts comes back unchanged.
std::string EncodeUrlValue(std::string_view value);
// `value` with '&', '<' and '>' written as XML entities; a value without them comes back
// unchanged.
std::string EscapeXmlText(std::string_view value);

// The position of the `n`-th CR LF pair of `data[0, length)` (pairs counted from the start,
// not overlapping), or `length` when there are fewer. `n` from 1.
size_t FindCrLf(const uint8_t* data, size_t length, int n);

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_HTTP_PULL_RESULT_H_
