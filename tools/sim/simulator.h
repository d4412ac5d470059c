// The message-server simulator as a library: tests start it in-process, the msgproxy-sim
// program around it adds options, signals and the run time.
//
//   CSimulator sim(ParseScenario(json, today));
//   std::string error;
//   if (!sim.Start(SimOptions{}, &error)) ...;      // binds 127.0.0.1, free ports
//   ... connect to sim.push_port(), read sim.recorder() ...
//   sim.Stop();                                      // also done by the destructor
//
// One I/O thread runs the engine, the push server, the HTTP server and the control port.
// Every public operation may be called from any thread (except from inside a recorder
// callback); the ones that touch the engine run on the I/O thread and wait for it.
#ifndef MSGPROXY_TOOLS_SIM_SIMULATOR_H_
#define MSGPROXY_TOOLS_SIM_SIMULATOR_H_

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "runtime/clock.h"
#include "tools/sim/login.h"
#include "tools/sim/recorder.h"
#include "tools/sim/scenario.h"
#include "tools/sim/sim_core.h"

namespace msgproxy::sim {

class CPushServer;
class CControlServer;
class CHttpFront;
class CPullFront;
class CHttpSocketPages;

struct SimOptions {
  std::string bind_address = "127.0.0.1";
  uint16_t push_port = 0;  // 0: a free port
  uint16_t http_port = 0;  // 0: a free port
  bool control = false;    // open the control port
  uint16_t control_port = 0;
  std::string record_path;  // non-empty: JSON lines of every event
  IClock* clock = nullptr;  // server time of challenges and alives; null: the system clock
  // Version-101 crypto; null: the module's encryption engine (when built in). Not owned.
  ILoginCrypto* crypto = nullptr;
};

class CSimulator {
 public:
  explicit CSimulator(Scenario scenario);
  // Stops a running simulator.
  ~CSimulator();
  CSimulator(const CSimulator&) = delete;
  CSimulator& operator=(const CSimulator&) = delete;

  // Binds the ports and starts the I/O thread. Returns false with the reason in *error (a
  // port in use, a record file that cannot be written); nothing runs then. Once only.
  bool Start(const SimOptions& options, std::string* error);
  // Closes every connection and listener and ends the I/O thread (waits at most 5 s for it).
  // Safe to call twice, and without Start.
  void Stop();
  bool running() const;

  uint16_t push_port() const { return push_port_; }
  uint16_t http_port() const { return http_port_; }  // 0 when no HTTP server is built in
  uint16_t control_port() const { return control_port_; }
  // {"event":"listening","host":...,"push_port":...,"http_port":...[,"control_port":...],
  //  "scenario":...}
  nlohmann::ordered_json ListeningLine() const;
  // {"event":"summary", counts...}
  nlohmann::ordered_json SummaryLine();

  // Carries out one action. Throws ScenarioError when it names an unknown ID or Key.
  void Apply(const SimAction& action);
  // Reads a command object (the action format of scenario events) and carries it out; records
  // a "control" event. Returns an empty text, or the reason it was refused.
  std::string ApplyCommand(const nlohmann::json& command);
  // Records and answers one HTTP request as the HTTP server does (tests call it directly).
  HttpAnswer Http(const SimHttpRequest& request);
  void SetFaults(const SimFaults& faults);
  SimFaults faults();
  SimStats stats();
  // How many client sessions are open.
  size_t session_count();

  CSimRecorder& recorder() { return recorder_; }
  const Scenario& scenario() const { return scenario_; }

 private:
  // Runs `work` on the I/O thread and waits for it (directly when not running or already on
  // it). Exceptions thrown by `work` reach the caller.
  void Call(const std::function<void()>& work);
  void OnFaultsChanged(const SimFaults& faults);

  Scenario scenario_;
  CSimRecorder recorder_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<ILoginCrypto> own_crypto_;
  std::unique_ptr<CSimCore> core_;
  std::unique_ptr<CPullFront> pull_;  // the pull channels' pages; goes before core_
  std::unique_ptr<CHttpSocketPages> http_pages_;  // routes of core_
  std::unique_ptr<CPushServer> push_;
  std::unique_ptr<CHttpFront> http_;
  std::unique_ptr<CControlServer> control_;
  std::thread thread_;
  std::future<void> ended_;  // ready once the I/O thread has left run()
  std::thread::id thread_id_;
  mutable std::mutex state_mutex_;
  bool running_ = false;  // guarded by state_mutex_
  bool started_ = false;
  std::string host_;
  uint16_t push_port_ = 0;
  uint16_t http_port_ = 0;
  uint16_t control_port_ = 0;
};

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_SIMULATOR_H_
