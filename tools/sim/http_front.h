// The simulator's HTTP server: the project's loopback server (tools/httpd) with a handler that
// hands every request to the engine on the simulator's I/O thread and answers what it gives.
// The pull-data service is its first route; the HTTP transports' endpoints (a streamed
// response over CHttpStream for the HTTP socket, polled pulls) join it as further routes.
#ifndef MSGPROXY_TOOLS_SIM_HTTP_FRONT_H_
#define MSGPROXY_TOOLS_SIM_HTTP_FRONT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "httpd/http_server.h"
#include "tools/sim/pull_data.h"
#include "tools/sim/sim_core.h"

namespace msgproxy::sim {

class CHttpFront {
 public:
  // Answers one request; called on the HTTP server's thread, must be thread-safe.
  using Answer = std::function<HttpAnswer(const SimHttpRequest&)>;

  explicit CHttpFront(Answer answer);
  CHttpFront(const CHttpFront&) = delete;
  CHttpFront& operator=(const CHttpFront&) = delete;
  ~CHttpFront();

  // Listens on `address`:`port` (0: a free port). Returns false with the reason in *error.
  bool Listen(const std::string& address, uint16_t port, std::string* error);
  uint16_t port() const;
  // Stops listening (connects are refused) or listens again on the same port; takes effect
  // shortly after. Any thread.
  void SetRefusing(bool refusing);
  // Ends every connection and the server's threads. Idempotent.
  void Stop();

 private:
  Answer answer_;
  std::unique_ptr<httpd::CHttpServer> server_;
};

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_HTTP_FRONT_H_
