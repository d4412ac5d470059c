// The connect CID: the part of the access key (QelKey) that names the client to the HTTP pages
// of a message server. The access key reads "a:b:c:d"; the CID is its second field with every
// '-' turned into ';'.
#ifndef MSGPROXY_TRANSPORT_HTTP_CONNECT_CID_H_
#define MSGPROXY_TRANSPORT_HTTP_CONNECT_CID_H_

#include <string>
#include <string_view>

namespace msgproxy {

// Splits `access_key` at every ':' dropping empty fields; with exactly four fields left, sets
// `*cid` to the second one with its '-' replaced by ';' and returns true. Otherwise returns
// false and leaves `*cid` empty.
bool ConnectCidOf(std::string_view access_key, std::string* cid);

// `value` made safe to stand as a query value of a URL: every byte other than a letter, a
// digit and "-._~;,:@!$'()*/" becomes "%" and two upper-case hexadecimal digits, so that a
// CID can never end the value ('&', '#'), start another parameter ('='), change its meaning
// ('+', '%') or break the request line (blanks, control bytes). A CID made of letters, digits,
// '-' and ';' is written unchanged.
std::string QueryValueText(std::string_view value);

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_HTTP_CONNECT_CID_H_
