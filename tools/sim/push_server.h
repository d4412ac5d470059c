// The push server: a TCP listener whose every connection is a session of the engine. Frames
// are cut from the stream with the module's own scanner; what the engine sends goes out
// through a write queue, in the pieces the fault switches give.
//
// Everything runs on the simulator's I/O thread.
#ifndef MSGPROXY_TOOLS_SIM_PUSH_SERVER_H_
#define MSGPROXY_TOOLS_SIM_PUSH_SERVER_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "tools/sim/sim_core.h"

namespace msgproxy::sim {

// A received stream is never held beyond this many bytes (an order's frame may be large, but
// a frame that does not fit ends the connection).
inline constexpr size_t kMaxPushReceive = 16 * 1024 * 1024;

class CPushServer {
 public:
  // Not owned; both outlive the server.
  CPushServer(boost::asio::io_context& io, CSimCore& core);
  CPushServer(const CPushServer&) = delete;
  CPushServer& operator=(const CPushServer&) = delete;

  // Listens on `address`:`port` (0: a free port) and starts accepting. Returns false with the
  // reason in *error.
  bool Listen(const std::string& address, uint16_t port, std::string* error);
  // The port listened on (valid after a successful Listen).
  uint16_t port() const { return endpoint_.port(); }
  // Stops listening (connects are then refused by the system) or listens again on the same
  // port. Returns false with a reason when the port cannot be taken again.
  bool SetRefusing(bool refusing, std::string* error);
  // Stops listening for good; open connections are the engine's to close.
  void Stop();

 private:
  bool Open(std::string* error);
  void Accept();

  boost::asio::io_context& io_;
  CSimCore& core_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  int generation_ = 0;  // bumped whenever the acceptor is closed; stale accepts stop
  bool refusing_ = false;
  bool stopped_ = false;
};

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_PUSH_SERVER_H_
