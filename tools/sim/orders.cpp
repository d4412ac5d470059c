/*
 * Reads an order frame into an OrderRequest and builds the answer header and body from it.
 * ReplyFor picks the scenario's reply for the order's API, and BuildOrderAnswer joins the two,
 * repeating the order's MsgID, Token and API. No state is kept between calls.
 */
#include "tools/sim/orders.h"

#include "crypto/text_codecs.h"

namespace msgproxy::sim {

bool ParseOrder(std::string_view contents, OrderRequest* order) {
  size_t cr = contents.find('\r');
  // The caller's order is left as it was in this case.
  if (cr == std::string_view::npos) return false;
  std::string_view line = contents.substr(0, cr);
  std::string_view body = contents.substr(cr + 1);
  if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  *order = OrderRequest();
  for (const std::string& piece : SplitText(line, ';')) {
    size_t eq = piece.find('=');
    // The first '=' divides the piece, so "a=b=c" is name "a" with value "b=c". A piece without
    // one is skipped.
    if (eq == std::string::npos) continue;
    std::string name = piece.substr(0, eq);
    std::string value = piece.substr(eq + 1);
    if (name == "MsgID") {
      order->msg_id = value;
    } else if (name == "Token") {
      order->token = value;
    } else if (name == "API") {
      order->api = value;
    } else if (name == "BinLen") {
      order->bin_len = ParseDecimal(value);
    } else if (name == "Timeout") {
      order->timeout = ParseDecimal(value);
    } else {
      order->pairs.emplace_back(name, value);
    }
  }
  // A BinLen of 10 with 4 bytes present gives 4, a BinLen of 3 with 8 gives 3, and zero or less
  // gives none.
  size_t take = order->bin_len > 0 ? static_cast<size_t>(order->bin_len) : 0;
  order->data = std::string(body.substr(0, std::min(take, body.size())));
  return true;
}

std::pair<std::string, std::string> BuildOrderAnswer(const OrderRequest& order,
                                                     const OrderReply& reply) {
  // BinLen is counted from the body really sent, not copied from the order.
  std::string body = reply.kind == OrderReply::Kind::kEcho ? order.data : reply.body;
  std::string header = "MsgID=" + order.msg_id + ";Token=" + order.token + ";API=" + order.api +
                       ";BinLen=" + std::to_string(body.size()) +
                       ";ErrCode=" + std::to_string(reply.err_code) + ";ErrDesc=" + reply.err_desc;
  if (reply.kind == OrderReply::Kind::kEcho) {
    for (const auto& [name, value] : order.pairs) header += ";" + name + "=" + value;
  }
  for (const auto& [name, value] : reply.fields) header += ";" + name + "=" + value;
  header += "\r\n";
  return {header, body};
}

OrderReply ReplyFor(const std::map<std::string, OrderReply>& orders, const std::string& api) {
  auto it = orders.find(api);
  if (it == orders.end()) it = orders.find("*");
  if (it != orders.end()) return it->second;
  OrderReply unknown;
  unknown.kind = OrderReply::Kind::kFixed;
  unknown.err_code = 1;
  unknown.err_desc = "unknown API";
  return unknown;
}

}  // namespace msgproxy::sim
