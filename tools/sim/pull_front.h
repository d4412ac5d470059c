// The pull channels' pages: "/HttpPull/{conn,cmd,getdata,logout}.aspx" and the same pages
// under "/MsgPull/" with encrypted envelopes. Each login context is a session of the engine
// whose link queues what a push server would push; the next poll answers it.
//
//   HttpPull: every request carries ?CID= and the "QEL-COOKIE" header (the access key).
//     conn.aspx    POST one login frame with the connect CID (from the access key) ->
//                  <Result Code="0" SID="Sn">cid</Result>\r\n, a new session
//     cmd.aspx     POST one frame with the session's CID -> <Result Code="0"/>\r\n, then the
//                  answer of an order that is answered at once
//     getdata.aspx GET -> <Result Code="0"/>\r\n, then everything queued for the session
//     logout.aspx  POST "C3{...}" -> <Result Code="0"/>\r\n; the session ends
//   MsgPull: no query and no cookie; the body starts with the request envelope (ClientID and
//     CtxKey), the answer with the response envelope (a new ClientID on conn.aspx and under the
//     new_client_id fault; the CtxKey on conn.aspx only). A session is found by its CtxKey; a
//     key login for another user on a logged-in version-101 session stays in it (another
//     trade key), every other conn.aspx starts a new session.
//
// Refusals: Code / ErrCode 1 the pull_refuse fault, 2 an unknown or ended session, 3 a wrong
// connect CID, 4 a wrong cookie, 5 an envelope that cannot be read, 6 a body that is not one
// frame. A session without a request for 60 s ends. Everything runs on the simulator's I/O
// thread.
#ifndef MSGPROXY_TOOLS_SIM_PULL_FRONT_H_
#define MSGPROXY_TOOLS_SIM_PULL_FRONT_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tools/sim/sim_core.h"

namespace msgproxy::sim {

// What a pull session may hold for its next poll at most; beyond it the session ends.
inline constexpr size_t kMaxPullQueue = 16 * 1024 * 1024;

class CPullFront {
 public:
  // Not owned; both outlive the front. `crypto` may be null (no message pull envelopes).
  CPullFront(CSimCore& core, ILoginCrypto* crypto);
  ~CPullFront();
  CPullFront(const CPullFront&) = delete;
  CPullFront& operator=(const CPullFront&) = delete;

  // Adds the eight pages to the engine's HTTP routes.
  void AddRoutes();
  // The connect CID that conn.aspx expects: the access key's second of four ':' fields with
  // '-' turned into ';' (empty otherwise).
  std::string ConnectCid() const;

 private:
  class Link;
  struct Session;

  HttpAnswer OnPage(bool message_pull, const std::string& page, const SimHttpRequest& request);
  HttpAnswer OnHttpPull(const std::string& page, const SimHttpRequest& request);
  HttpAnswer OnMsgPull(const std::string& page, const SimHttpRequest& request);
  // Opens a new session (a new login context).
  Session* Open(bool message_pull);
  void End(Session* session, const std::string& reason);
  // Ends sessions whose link was closed and those idle for 60 s.
  void Sweep();
  // Hands the frames of `body` to the session; an order answered at once is written to
  // `*reply`. False when the body holds no frame.
  bool Feed(Session* session, std::string_view body, std::string* reply);
  // What a poll answers: the session's queue (cut inside its last frame under
  // pull_split_frame).
  std::string TakeQueue(Session* session);
  HttpAnswer Answer(std::string body) const;

  CSimCore& core_;
  ILoginCrypto* crypto_;
  std::map<int, std::unique_ptr<Session>> sessions_;  // by the engine's session id
  int next_context_ = 1;
};

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_PULL_FRONT_H_
