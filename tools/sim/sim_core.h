// The simulator's engine, independent of any transport: the sessions of the connected
// clients (login, subscriptions, orders), the market and its timers, the scripted events, the
// fault switches and the pull-data service.
//
// Transports plug in beside each other: the push server turns each TCP connection into a
// session over an ISessionLink; the HTTP transports (a streamed response with posted commands,
// or polled pulls) give their clients sessions the same way, and their requests reach OnHttp
// through the HTTP routes. Everything here runs on the simulator's single I/O thread.
#ifndef MSGPROXY_TOOLS_SIM_SIM_CORE_H_
#define MSGPROXY_TOOLS_SIM_SIM_CORE_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "tools/sim/frame_shaper.h"
#include "tools/sim/login.h"
#include "tools/sim/market.h"
#include "tools/sim/pull_data.h"
#include "tools/sim/recorder.h"
#include "tools/sim/scenario.h"

namespace msgproxy::sim {

// A client connection as the engine sees it. I/O thread only.
class ISessionLink {
 public:
  virtual ~ISessionLink() = default;
  // Queues bytes for the client (one shaped piece of a frame).
  virtual void Write(Bytes bytes) = 0;
  // Ends the connection once everything queued is written.
  virtual void CloseAfterWrites() = 0;
  // Ends the connection now.
  virtual void Close() = 0;
};

// An HTTP request as the engine records and answers it.
struct SimHttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer = {};  // the client's address and port (empty when unknown)
};

// Counts for the summary line.
struct SimStats {
  uint64_t connections = 0;
  uint64_t frames_received = 0;
  uint64_t bad_checksums = 0;
  uint64_t frames_sent = 0;
  uint64_t records_pushed = 0;
  uint64_t logins_accepted = 0;
  uint64_t logins_refused = 0;
  uint64_t orders_received = 0;
  uint64_t orders_answered = 0;
  uint64_t http_requests = 0;
};

nlohmann::json StatsToJson(const SimStats& stats);

struct CSimSession {
  int id = 0;
  ISessionLink* link = nullptr;  // not owned; valid until CloseSession
  LoginState login;
  std::set<std::pair<std::string, std::string>> subscriptions;  // (ID, Key); Key "" = all
  int frames_sent = 0;
  bool closing = false;
};

class CSimCore {
 public:
  using HttpRoute = std::function<HttpAnswer(const SimHttpRequest&)>;

  // Nothing is started until Start. `crypto` may be null (no version-101 logins). Not owned;
  // all outlive the engine.
  CSimCore(boost::asio::io_context& io, const Scenario& scenario, CSimRecorder& recorder,
           IClock& clock, ILoginCrypto* crypto);
  ~CSimCore();
  CSimCore(const CSimCore&) = delete;
  CSimCore& operator=(const CSimCore&) = delete;

  // Starts the tick, alive and event timers. I/O thread.
  void Start();
  // Cancels every timer and closes every session. I/O thread.
  void Shutdown();

  // A new client connection; the engine records it and keeps the session until CloseSession.
  CSimSession* OpenSession(ISessionLink* link, const std::string& peer);
  // Forgets a session whose connection ended (the link is not used again).
  void CloseSession(CSimSession* session, const std::string& reason);
  // One frame the scanner cut from a session's stream (kind and bytes as ScanFrames gives
  // them: the checksum byte first).
  void OnFrame(CSimSession* session, int32_t kind, const uint8_t* data, size_t length);

  // Records and answers one HTTP request: the http_status fault, then the route of its path,
  // else 404.
  HttpAnswer OnHttp(const SimHttpRequest& request);
  // Adds the handler of the requests whose path is `path` (the pull-data service is there from
  // the start).
  void AddHttpRoute(const std::string& path, HttpRoute route);

  // Carries out one action. Throws ScenarioError when it names an unknown ID or Key.
  void Apply(const SimAction& action);
  const SimFaults& faults() const { return faults_; }
  void SetFaults(const SimFaults& faults);
  // Called after every change of the fault switches (the push server watches
  // refuse_connections).
  void SetFaultsListener(std::function<void(const SimFaults&)> listener);

  const SimStats& stats() const { return stats_; }
  CMarket& market() { return market_; }
  const Scenario& scenario() const { return scenario_; }
  const CLoginDesk& login_desk() const { return login_; }
  CSimRecorder& recorder() { return recorder_; }
  size_t session_count() const { return sessions_.size(); }

 private:
  struct RepeatingTimer;

  void SendText(CSimSession& session, const std::string& text);
  void SendFrame(CSimSession& session, Bytes frame);
  void OnText(CSimSession& session, std::string_view text);
  void OnOrder(CSimSession& session, std::string_view contents);
  void OnSubscribe(CSimSession& session, std::string_view payload);
  void SendSnapshot(CSimSession& session, const MarketConnection& connection, const MarketKey& key);
  bool Wants(const CSimSession& session, const std::string& id, const std::string& key) const;
  void PushRecord(MarketConnection& connection, MarketKey& key, int index);
  void Tick(MarketConnection& connection, MarketKey& key, int count);
  void SendAlive();
  void Broadcast(const std::string& text, bool data);
  void Every(int first_ms, int period_ms, std::function<void()> work);
  void Arm(RepeatingTimer* timer);
  void ApplyLoginReply(CSimSession& session, const LoginReply& reply);
  MarketConnection& ConnectionOf(const std::string& id);

  boost::asio::io_context& io_;
  Scenario scenario_;
  CSimRecorder& recorder_;
  IClock& clock_;
  CMarket market_;
  CLoginDesk login_;
  SimFaults faults_;
  std::function<void(const SimFaults&)> faults_listener_;
  std::map<int, std::unique_ptr<CSimSession>> sessions_;
  int next_session_ = 1;
  std::map<std::string, HttpRoute> routes_;
  std::vector<std::unique_ptr<RepeatingTimer>> timers_;
  std::set<std::shared_ptr<boost::asio::steady_timer>> order_timers_;
  std::mt19937_64 shaper_rng_;
  SimStats stats_;
  bool running_ = false;
};

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_SIM_CORE_H_
