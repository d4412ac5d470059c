// The module's front end against the simulator on loopback: the simulator is the push server
// and the pull-data server, the module runs on the worker fixture's manual clock (tests call
// OnTimer), and helpers read what each side saw.
//
// The simulator runs in real time and the module on the manual clock, so every wait here is a
// bounded wait on a condition; none waits for time to pass.
#ifndef MSGPROXY_TESTS_E2E_E2E_FIXTURE_H_
#define MSGPROXY_TESTS_E2E_E2E_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/text_codecs.h"
#include "support/worker_fixture.h"
#include "tools/sim/simulator.h"

namespace msgproxy::test {

inline constexpr int kE2eDate = 20251222;  // the manual clock's date, also the server's
inline constexpr int kE2eVersion = 3;      // the server's data version
inline constexpr std::chrono::milliseconds kE2eWait{5000};

// One ID with a full Key (3 records held) and an instance Key (2 held), a second ID on the same
// server, three version-101 accounts, the fixture's secrets and an echoing order API. No
// timers: records and alives come only when a test asks for them.
inline nlohmann::json E2eScenario() {
  nlohmann::json scenario = nlohmann::json::parse(R"({
    "name": "e2e", "seed": 11, "alive_ms": 0, "date": 20251222, "version": 3,
    "window": {"start": 930, "end": 1500},
    "users": [{"uid": "Trader1", "trade_key": "TradeKeySecret1", "credential": "PasswordSecret1"},
              {"uid": "Trader2", "trade_key": "TradeKeySecret2", "credential": "PasswordSecret2"},
              {"uid": "Trader3", "trade_key": "TradeKeySecret3", "credential": "PasswordSecret3"}],
    "connections": [
      {"id": "ID1", "keys": [{"key": "K1", "mode": "full", "width": 24, "initial": 3},
                             {"key": "I1", "mode": "instance", "width": 24, "initial": 2}]},
      {"id": "ID2", "keys": [{"key": "K2", "mode": "full", "width": 24, "initial": 2}]}],
    "orders": {"Echo": {"reply": "echo"}}
  })");
  scenario["access_key"] = kTestAccessKey;
  scenario["settings"] = {{"pass_phrase", kTestPassPhrase},
                          {"server_prefix", kTestServerPrefix},
                          {"client_prefix", kTestClientPrefix}};
  return scenario;
}

class E2eFixture : public WorkerFixture {
 protected:
  void SetUp() override {
    WorkerFixture::SetUp();
    simulator_ = std::make_unique<sim::CSimulator>(sim::ParseScenario(Scenario(), kE2eDate));
    std::string error;
    ASSERT_TRUE(simulator_->Start(sim_options_, &error)) << error;
    pull_address_ = "127.0.0.1:" + std::to_string(simulator_->http_port());
  }

  void TearDown() override {
    WorkerFixture::TearDown();
    if (simulator_) simulator_->Stop();
  }

  // The simulator's scenario (a fixture may change it).
  virtual nlohmann::json Scenario() { return E2eScenario(); }

  // ---- the module's side ----

  // AddConnectInfo of `id` on the simulator's push and pull-data ports.
  void AddSimRecord(const std::string& id) {
    proxy_->AddConnectInfo(kTestAccessKey, id, "127.0.0.1", pull_address_, simulator_->push_port());
  }
  // AddConnectInfo and MsgConnect; the worker of `id`, or null.
  CMsgWorker* ConnectSim(const std::string& id, int32_t mode = 0) {
    AddSimRecord(id);
    if (proxy_->MsgConnect(id, mode) != 1) return nullptr;
    return proxy_->FindWorkerForTest(id);
  }
  // One second of module time, then one timer tick.
  void Tick(CMsgWorker* worker) {
    Advance(1);
    worker->OnTimer();
  }
  // Connects `id` in mode 0 and runs the connect step; the worker once the host has status 100.
  CMsgWorker* LogInPlain(const std::string& id = "ID1") {
    CMsgWorker* worker = ConnectSim(id);
    if (worker == nullptr) return nullptr;
    worker->OnTimer();
    if (!sink_.WaitFor("status " + id + "  100 0", kE2eWait)) return nullptr;
    return worker;
  }
  // An order through the worker of `id`, answered by the simulator: once it returns, the
  // simulator has handled everything the module sent before it on that connection.
  bool RoundTrip(const std::string& id = "ID1") {
    MsgOrderResult result;
    const int32_t status = proxy_->ExecOrder(id, "Echo", {"Probe", "1"}, nullptr, 0, 5, &result);
    delete[] result.answer_data;
    return status == 0 && result.failed == 0;
  }
  // Has the simulator send an alive frame and waits until the module has handled it, and so
  // every frame the simulator sent before it.
  bool ServerAlive() {
    const size_t before = log_.Count("Receiving alive frame");
    if (!simulator_->ApplyCommand({{"do", "alive"}}).empty()) return false;
    return WaitUntil([&] { return log_.Count("Receiving alive frame") > before; }, kE2eWait);
  }
  // Carries out a simulator action given as JSON; fails the test when it is refused.
  void Act(const std::string& json) {
    ASSERT_EQ("", simulator_->ApplyCommand(nlohmann::json::parse(json)));
  }

  // ---- what the simulator saw ----

  // The texts the simulator received that start with `prefix`, from event `from` on.
  std::vector<std::string> Texts(const std::string& prefix, size_t from = 0) {
    std::vector<std::string> texts;
    std::vector<nlohmann::json> events = simulator_->recorder().Events();
    for (size_t i = from; i < events.size(); ++i) {
      if (events[i]["type"] != "text") continue;
      const std::string text = events[i]["text"];
      if (text.rfind(prefix, 0) == 0) texts.push_back(text);
    }
    return texts;
  }
  size_t CountEvents(const std::string& type, size_t from = 0) {
    size_t count = 0;
    std::vector<nlohmann::json> events = simulator_->recorder().Events();
    for (size_t i = from; i < events.size(); ++i) count += events[i]["type"] == type ? 1 : 0;
    return count;
  }
  // Waits until the simulator has received `text` (from event `from` on).
  bool WaitText(const std::string& text, size_t from = 0) {
    return !simulator_->recorder()
                .WaitFor([&](const nlohmann::json& e) { return e.value("text", "") == text; },
                         kE2eWait, from)
                .is_null();
  }
  bool WaitEvent(const std::string& type, size_t from = 0) {
    return !simulator_->recorder()
                .WaitFor([&](const nlohmann::json& e) { return e["type"] == type; }, kE2eWait, from)
                .is_null();
  }
  // The targets of the HTTP requests the simulator received, from event `from` on.
  std::vector<std::string> HttpTargets(size_t from = 0) {
    std::vector<std::string> targets;
    std::vector<nlohmann::json> events = simulator_->recorder().Events();
    for (size_t i = from; i < events.size(); ++i) {
      if (events[i]["type"] == "http") targets.push_back(events[i]["target"]);
    }
    return targets;
  }

  // ---- records on both sides ----

  // Every record the simulator holds for `id` and `key`, index 1 first, read through its
  // pull-data service (a date of 0 is never the server's, so the answer starts at index 1).
  std::vector<std::string> ServerRecords(const std::string& id, const std::string& key) {
    sim::HttpAnswer answer = simulator_->Http(
        {"GET", "/v1.qelmsg?x=1&a=" + id + "&b=0&c=" + key + "&d=0&e=1&f=0", {}, ""});
    std::vector<std::string> records;
    const std::string& body = answer.body;
    // ID (8), date (8), seconds (4), version (4), first (8), count (8), key length (4), Key.
    if (answer.status != 200 || body.size() < 44 || body.compare(0, 2, "RC") == 0) return records;
    const int count = ParseDecimal(body.substr(32, 8));
    size_t at = 44 + static_cast<size_t>(ParseDecimal(body.substr(40, 4)));
    for (int i = 0; i < count && at + 12 <= body.size(); ++i) {
      const size_t length = static_cast<size_t>(ParseDecimal(body.substr(at + 8, 4)));
      records.push_back(body.substr(at + 12, length));
      at += 12 + length;
    }
    return records;
  }
  // Every record slot of the host's item, read through IMsgItem (an empty text for a gap).
  std::vector<std::string> HostRecords(const std::string& id, const std::string& key) {
    std::vector<std::string> records;
    IMsgItem* item = proxy_->GetMsg(id, key);
    if (item == nullptr) return records;
    uint8_t* buffer = nullptr;
    int32_t width = 0;
    int32_t count = item->GetRecordCount();
    if (count < 1 || item->GetRecords(&buffer, &width, 1, &count) != 1 || buffer == nullptr) {
      return records;
    }
    for (int32_t i = 0; i < count; ++i) {
      const char* record = reinterpret_cast<const char*>(buffer) + i * width;
      records.emplace_back(record, strnlen(record, static_cast<size_t>(width)));
    }
    delete[] buffer;
    return records;
  }
  // The sink's notifications that start with `prefix`, in the order they came.
  std::vector<std::string> Notices(const std::string& prefix) {
    std::vector<std::string> notices;
    for (const std::string& event : sink_.Events()) {
      if (event.rfind(prefix, 0) == 0) notices.push_back(event);
    }
    return notices;
  }

  // What SetUp starts the simulator with; a fixture may change them before.
  sim::SimOptions sim_options_;
  std::unique_ptr<sim::CSimulator> simulator_;
};

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_E2E_E2E_FIXTURE_H_
