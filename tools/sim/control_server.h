// The control port: a loopback TCP port on which each line is one JSON command (the action
// objects of scenario events, or {"do":"status"}) and each answer one JSON line:
// {"ok":true[,"faults":{...},"stats":{...}]} or {"ok":false,"error":"..."}.
//
// Runs on the simulator's I/O thread.
#ifndef MSGPROXY_TOOLS_SIM_CONTROL_SERVER_H_
#define MSGPROXY_TOOLS_SIM_CONTROL_SERVER_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace msgproxy::sim {

// A line longer than this ends the control connection.
inline constexpr size_t kMaxControlLine = 65536;

class CControlConnection;

class CControlServer {
 public:
  // `handle` answers one command line (already parsed as JSON, or null JSON when the line was
  // not JSON); it runs on the I/O thread.
  using Handler = std::function<nlohmann::json(const nlohmann::json& command)>;

  CControlServer(boost::asio::io_context& io, Handler handle);
  CControlServer(const CControlServer&) = delete;
  CControlServer& operator=(const CControlServer&) = delete;

  // Listens on `address`:`port` (0: a free port). Returns false with the reason in *error.
  bool Listen(const std::string& address, uint16_t port, std::string* error);
  uint16_t port() const { return port_; }
  // Stops listening and ends the open control connections.
  void Stop();

 private:
  void Accept();

  boost::asio::io_context& io_;
  Handler handle_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::shared_ptr<bool> stopped_;  // seen by the connections
  std::vector<std::weak_ptr<CControlConnection>> connections_;
};

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_CONTROL_SERVER_H_
