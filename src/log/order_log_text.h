// What the log may say about an order frame. An order's name=value pairs and its data block
// may carry a trader's password or account secrets, so no log line ever shows them.
#ifndef MSGPROXY_LOG_ORDER_LOG_TEXT_H_
#define MSGPROXY_LOG_ORDER_LOG_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace msgproxy {

// The order header's fixed fields as OrderHeaderLine writes them ("MsgID=..;Token=..;API=..;
// BinLen=..;Timeout=.." up to the fifth ';' or the line end, made printable), then the number of
// pairs that follow and the data block's length: "MsgID=ID1;Token=7;API=Q;BinLen=3;Timeout=30
// pairs=2 data=3 bytes". The pairs' names and values are not shown: a value holding ';' or '='
// could pass for a name. Pure; any thread.
std::string OrderLogText(std::string_view header_line, size_t data_length);

}  // namespace msgproxy

#endif  // MSGPROXY_LOG_ORDER_LOG_TEXT_H_
