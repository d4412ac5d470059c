// The requests of the pull channels: one HTTP request each, of one of ten kinds. A kind names
// the page it goes to and the command text its body carries:
//
//   kind  page            body                     sent by
//   1     conn.aspx       "C1{%s}"  access key     Connect
//   2     cmd.aspx        "C2{%s}"                 (nothing in this module)
//   3     logout.aspx     "C3{%s}"                 Logout
//   4     cmd.aspx        "C4{%s}"  subscription   SendC4 (queued)
//   5     cmd.aspx        "C5{%s}"  client tag     SendC5 (queued)
//   6     getdata.aspx    (none)                   the poll
//   7     cmd.aspx        "C7{%s}"  subscription   SendC7 (queued)
//   8     conn.aspx       "CL{%s}"  key login      Login
//   9     cmd.aspx        "CR{%s}"  challenge      SendCR
//   10    cmd.aspx        a binary order frame     SendOrder
#ifndef MSGPROXY_TRANSPORT_HTTP_PULL_REQUEST_H_
#define MSGPROXY_TRANSPORT_HTTP_PULL_REQUEST_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/req_queue.h"

namespace msgproxy {

inline constexpr int32_t kPullConnect = 1;
inline constexpr int32_t kPullAlive = 2;
inline constexpr int32_t kPullLogout = 3;
inline constexpr int32_t kPullRef = 4;
inline constexpr int32_t kPullTag = 5;
inline constexpr int32_t kPullGetData = 6;
inline constexpr int32_t kPullRef2 = 7;
inline constexpr int32_t kPullLogin = 8;
inline constexpr int32_t kPullChallengeReply = 9;
inline constexpr int32_t kPullOrder = 10;

// The page of `kind` ("conn.aspx", "cmd.aspx", "logout.aspx", "getdata.aspx"); empty for a
// kind outside 1-10.
std::string_view PullPage(int32_t kind);
// The command text of `kind` filled with `text`: "C%d{%s}" for kinds 1-7, "CL{%s}" for 8,
// "CR{%s}" for 9; empty for the poll, an order and any other kind.
std::string PullCommandText(int32_t kind, std::string_view text);

// One request of a pull channel: its kind, the content of its command text (an order's
// header line for kind 10), and the connection context it is sent with (the CID of the HTTP
// pull, the ClientID of the message pull), taken when the request was made. A queued request
// is owned by the channel's request queue, then by its request thread.
class CPullReq : public CReqBase {
 public:
  CPullReq(int32_t kind, std::string text, std::string context)
      : kind(kind), text(std::move(text)), context(std::move(context)) {}

  int32_t kind;
  std::string text;
  std::string context;
  uint64_t connection = 0;  // the channel's connection it was made for
};

// A request of the HTTP pull: the context is the CID of the URL's query.
class CMsgHttpPullReq final : public CPullReq {
 public:
  using CPullReq::CPullReq;
};

// A request of the message pull: the context is the ClientID of the request envelope.
class CMsgMsgPullReq final : public CPullReq {
 public:
  using CPullReq::CPullReq;
};

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_HTTP_PULL_REQUEST_H_
