// The pages of HTTP over the module's own socket, as the server serves them:
//
//   POST /hpsvrmsg/conn.aspx?CID=<connect CID>   one login frame as the body
//     -> 200, "<Result><command CID></Result>\r\n", then the session's frames for as long as
//        the connection lasts (login results, challenge, data, alives, order answers)
//   POST /hpsvrmsg/cmd.aspx?CID=<command CID>    one frame as the body
//     -> 200; the frame is handled in the session of that CID, as the push server would
//
// The connect CID must be the one of the scenario's access key (its second field with '-' as
// ';'); every connect request opens a session of the engine, whose frames go out through the
// response stream in the pieces the fault switches give. Everything runs on the simulator's
// I/O thread but the stream's end, which comes back to it.
#ifndef MSGPROXY_TOOLS_SIM_HTTP_SOCKET_PAGES_H_
#define MSGPROXY_TOOLS_SIM_HTTP_SOCKET_PAGES_H_

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "tools/sim/sim_core.h"

namespace msgproxy::sim {

inline constexpr const char* kConnectPagePath = "/hpsvrmsg/conn.aspx";
inline constexpr const char* kCommandPagePath = "/hpsvrmsg/cmd.aspx";

class CHttpSocketPages {
 public:
  // Adds both pages to `core`'s routes. Not owned; both outlive the pages.
  CHttpSocketPages(boost::asio::io_context& io, CSimCore& core);
  ~CHttpSocketPages();
  CHttpSocketPages(const CHttpSocketPages&) = delete;
  CHttpSocketPages& operator=(const CHttpSocketPages&) = delete;

 private:
  class StreamLink;
  struct Session {
    CSimSession* session = nullptr;  // the engine's, until CloseSession
    std::unique_ptr<StreamLink> link;
    std::string command_cid;
  };

  HttpAnswer OnConnect(const SimHttpRequest& request);
  HttpAnswer OnCommand(const SimHttpRequest& request);
  // Hands the frames of a request body to the session.
  void Feed(CSimSession* session, const std::string& body);
  // The session's stream has ended: the engine forgets it.
  void OnStreamClosed(int id);

  boost::asio::io_context& io_;
  CSimCore& core_;
  std::string connect_cid_;  // empty: the access key has no connect CID
  std::map<int, Session> sessions_;
  std::map<std::string, int> by_command_cid_;
  std::mt19937_64 rng_;
  // Held by the stream-end callbacks that come back later: they do nothing once it is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_HTTP_SOCKET_PAGES_H_
