// The connection record of one connection ID, owned by the front end's records map.
#ifndef MSGPROXY_WORKER_CONNECT_INFO_H_
#define MSGPROXY_WORKER_CONNECT_INFO_H_

#include <cstdint>
#include <string>

namespace msgproxy {

struct ConnectInfo {
  std::string id;
  std::string push_host;
  int32_t push_port = 0;
  std::string pull_address;  // host or host:port of the pull-data server
  int32_t use_count = 0;     // AddConnectInfo calls not yet matched by RemoveConnectInfo
};

// The worker key of a push address: "%s_%d" of host and port.
std::string WorkerKey(const std::string& push_host, int32_t push_port);

}  // namespace msgproxy

#endif  // MSGPROXY_WORKER_CONNECT_INFO_H_
