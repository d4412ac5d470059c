// Orders as the simulator sees them: the binary order frame read, and the answer frame built
// from the scenario's reply for the API. Pure functions.
//
//   order header   MsgID=<id>;Token=<n>;API=<name>;BinLen=<n>;Timeout=<s>[;name=value...] CR LF
//   answer header  MsgID=<id>;Token=<n>;API=<name>;BinLen=<n>;ErrCode=<n>;ErrDesc=<text>
//                  [;name=value...] CR LF
//   then the data block (order) or the body (answer) as the frame's raw bytes.
#ifndef MSGPROXY_TOOLS_SIM_ORDERS_H_
#define MSGPROXY_TOOLS_SIM_ORDERS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/sim/scenario.h"

namespace msgproxy::sim {

struct OrderRequest {
  std::string msg_id;
  std::string token;  // as received
  std::string api;
  int bin_len = 0;
  int timeout = 0;
  std::vector<std::pair<std::string, std::string>> pairs;  // the other fields, in line order
  std::string data;  // the data block: BinLen bytes, fewer when the frame holds fewer
};

// Reads the contents of a binary frame (header line and raw bytes, without the checksum).
// Returns false when there is no CR-terminated header line.
bool ParseOrder(std::string_view contents, OrderRequest* order);

// The answer's header line (with CR LF) and body for `order` under `reply`. An echo returns
// the order's pairs and data; a fixed reply its body; both add the reply's fields.
std::pair<std::string, std::string> BuildOrderAnswer(const OrderRequest& order,
                                                     const OrderReply& reply);

// The reply of `api` in `orders`, else that of "*", else an answer with error code 1
// ("unknown API").
OrderReply ReplyFor(const std::map<std::string, OrderReply>& orders, const std::string& api);

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_ORDERS_H_
