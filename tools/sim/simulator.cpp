/*
 * Owns the engine and the servers around it, runs them on one I/O thread and gives other threads a
 * blocking way in. Start builds the parts and opens the ports on the caller's thread, then
 * launches the thread that runs io_. From then on reads and changes of the engine's state go
 * through Call, which posts the work to that thread and waits for it. Stop takes things down in a
 * fixed order, and state_mutex_ guards running_, the flag that Call and Stop decide by.
 */
#include "tools/sim/simulator.h"

#include <boost/asio/post.hpp>
#include <future>

#include "tools/sim/control_server.h"
#include "tools/sim/engine_crypto.h"
#include "tools/sim/http_front.h"
#include "tools/sim/pull_front.h"
#include "tools/sim/http_socket_pages.h"
#include "tools/sim/push_server.h"

namespace msgproxy::sim {

namespace asio = boost::asio;

namespace {

// How long Stop lets the remaining handlers finish before it forces io_ to stop.
constexpr std::chrono::milliseconds kStopWait{5000};

}  // namespace

CSimulator::CSimulator(Scenario scenario) : scenario_(std::move(scenario)) {}

// Destroying a std::thread that is still joinable ends the process, so a running simulator has to
// be stopped first.
CSimulator::~CSimulator() { Stop(); }

bool CSimulator::running() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return running_;
}

bool CSimulator::Start(const SimOptions& options, std::string* error) {
  if (started_) {
    if (error != nullptr) *error = "the simulator was already started";
    return false;
  }
  // Set before anything can fail, so an object whose Start failed cannot be started again.
  started_ = true;
  if (!options.record_path.empty() && !recorder_.OpenFile(options.record_path, error)) {
    return false;
  }
  // A clock or crypto passed in the options is used but not owned, so it must outlive the engine.
  // Without a crypto one is made and kept in own_crypto_.
  IClock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  ILoginCrypto* crypto = options.crypto;
  if (crypto == nullptr) {
    own_crypto_ = std::make_unique<CEngineCrypto>();
    crypto = own_crypto_.get();
  }
  // The engine comes first because the fronts and servers below are built on a reference to it.
  core_ = std::make_unique<CSimCore>(io_, scenario_, recorder_, clock, crypto);
  pull_ = std::make_unique<CPullFront>(*core_, crypto);
  pull_->AddRoutes();
  http_pages_ = std::make_unique<CHttpSocketPages>(io_, *core_);
  push_ = std::make_unique<CPushServer>(io_, *core_);
  if (!push_->Listen(options.bind_address, options.push_port, error)) return false;
  http_ =
      std::make_unique<CHttpFront>([this](const SimHttpRequest& request) { return Http(request); });
  if (!http_->Listen(options.bind_address, options.http_port, error)) return false;
  http_port_ = http_->port();
  if (options.control) {
    control_ = std::make_unique<CControlServer>(io_, [this](const nlohmann::json& command) {
      // Status is answered here without going through ApplyCommand, which would try to parse it as
      // an action and record it as a control event.
      if (command.is_object() && command.value("do", "") == "status") {
        return nlohmann::json{{"ok", true},
                              {"faults", FaultsToJson(core_->faults())},
                              {"stats", StatsToJson(core_->stats())}};
      }
      std::string refused = command.is_null() ? "not a JSON object" : ApplyCommand(command);
      if (!refused.empty()) return nlohmann::json{{"ok", false}, {"error", refused}};
      return nlohmann::json{{"ok", true}};
    });
    if (!control_->Listen(options.bind_address, options.control_port, error)) {
      // Stop() would return early because running_ is still false, so the HTTP front, which is
      // already listening, is stopped here.
      http_->Stop();
      return false;
    }
    control_port_ = control_->port();
  }
  host_ = options.bind_address;
  push_port_ = push_->port();
  core_->SetFaultsListener([this](const SimFaults& faults) { OnFaultsChanged(faults); });
  // The listener hears only of changes, so the switches that are already set are passed on once by
  // hand.
  OnFaultsChanged(core_->faults());
  // Timers armed here fire only once the thread below runs io_.
  core_->Start();

  // Keeps run() from returning whenever no handler is pending; Stop drops it to let the thread
  // end.
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      io_.get_executor());
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  // Shared with the thread so that the promise outlives this function; ended_ becomes ready when
  // run() has returned.
  auto ended = std::make_shared<std::promise<void>>();
  ended_ = ended->get_future();
  thread_ = std::thread([this, &started, ended]() {
    started.set_value(std::this_thread::get_id());
    io_.run();
    ended->set_value();
  });
  // Waits for the thread to report its id, so thread_id_ is set before running_ turns true and
  // Call starts comparing against it.
  thread_id_ = id.get();
  std::lock_guard<std::mutex> lock(state_mutex_);
  running_ = true;
  return true;
}

void CSimulator::OnFaultsChanged(const SimFaults& faults) {
  std::string error;
  // A push server that cannot switch is written to the record, since a fault change has no caller
  // to hand the error to.
  if (push_ && !push_->SetRefusing(faults.refuse_connections, &error)) {
    recorder_.Add(
        {{"type", "control"}, {"command", "refuse_connections"}, {"ok", false}, {"error", error}});
  }
  if (http_) http_->SetRefusing(faults.http_refuse_connections);
}

// May be called repeatedly: once running_ is false it only closes the record file. It must not be
// called on the I/O thread, which it joins.
void CSimulator::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!running_) {
      recorder_.CloseFile();
      return;
    }
  }
  // The HTTP handlers wait for the I/O thread, so they end while it still runs.
  http_->Stop();
  Call([this]() {
    core_->Shutdown();
    push_->Stop();
    if (control_) control_->Stop();
  });
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Cleared only after the shutdown above; with running_ already false, Call would have run that
    // work on this thread beside the live I/O thread.
    running_ = false;
  }
  work_.reset();
  // The closed sockets and cancelled timers finish their handlers, then run() returns.
  if (ended_.wait_for(kStopWait) != std::future_status::ready) io_.stop();
  if (thread_.joinable()) thread_.join();
  // Closed after the join, so events recorded during the shutdown still reach the file.
  recorder_.CloseFile();
}

// Runs the work on the I/O thread and returns when it is done, or runs it directly while running_
// is false. An exception from the work reaches the caller either way, which is how ApplyCommand
// gets to catch a ScenarioError raised by the engine.
void CSimulator::Call(const std::function<void()>& work) {
  {
    std::unique_lock<std::mutex> lock(state_mutex_);
    // On the I/O thread itself, posting and then waiting would deadlock, as the only thread able
    // to run the work would be the one waiting.
    if (!running_ || std::this_thread::get_id() == thread_id_) {
      // Released before the work, which may come back into Call and lock the same non-recursive
      // mutex.
      lock.unlock();
      work();
      return;
    }
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // Capturing locals by reference works because finished.get() below holds this function until the
  // work has ended.
  asio::post(io_, [&work, &done]() {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

// The ordered JSON type keeps the keys as they are added, so "event" comes first. The control port
// appears only when a control server was made.
nlohmann::ordered_json CSimulator::ListeningLine() const {
  nlohmann::ordered_json line;
  line["event"] = "listening";
  line["host"] = host_;
  line["push_port"] = push_port_;
  line["http_port"] = http_port_;
  if (control_) line["control_port"] = control_port_;
  line["scenario"] = scenario_.name;
  line["version_101"] = core_ && core_->login_desk().Serves101();
  return line;
}

nlohmann::ordered_json CSimulator::SummaryLine() {
  nlohmann::ordered_json line;
  line["event"] = "summary";
  const nlohmann::json counts = StatsToJson(stats());
  for (const auto& [name, value] : counts.items()) line[name] = value;
  line["events_recorded"] = recorder_.Count();
  return line;
}

void CSimulator::Apply(const SimAction& action) {
  Call([this, &action]() {
    if (core_) core_->Apply(action);
  });
}

// Returns an empty string on success, else the reason for the refusal. Commands that fail to parse
// and actions the engine refuses with a ScenarioError both end up in the record with "ok" false.
std::string CSimulator::ApplyCommand(const nlohmann::json& command) {
  std::string refused;
  try {
    SimAction action = ParseAction(command, "");
    Apply(action);
  } catch (const ScenarioError& e) {
    refused = e.what();
  }
  nlohmann::json event{{"type", "control"}, {"command", command}, {"ok", refused.empty()}};
  if (!refused.empty()) event["error"] = refused;
  recorder_.Add(std::move(event));
  return refused;
}

HttpAnswer CSimulator::Http(const SimHttpRequest& request) {
  HttpAnswer answer;
  // The answer stays 503 when there is no engine to replace it.
  answer.status = 503;
  Call([this, &request, &answer]() {
    if (core_) answer = core_->OnHttp(request);
  });
  return answer;
}

void CSimulator::SetFaults(const SimFaults& faults) {
  Call([this, &faults]() {
    if (core_) core_->SetFaults(faults);
  });
}

SimFaults CSimulator::faults() {
  // Before Start has made an engine, the scenario's own switches are the answer.
  SimFaults faults = scenario_.faults;
  Call([this, &faults]() {
    if (core_) faults = core_->faults();
  });
  return faults;
}

SimStats CSimulator::stats() {
  SimStats stats;
  Call([this, &stats]() {
    if (core_) stats = core_->stats();
  });
  return stats;
}

size_t CSimulator::session_count() {
  size_t count = 0;
  Call([this, &count]() {
    if (core_) count = core_->session_count();
  });
  return count;
}

}  // namespace msgproxy::sim
