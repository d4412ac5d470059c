// Shared pieces of the simulator tests: a small scenario, a running simulator and a logged-in
// client.
#ifndef MSGPROXY_TESTS_SIM_SIM_TEST_UTIL_H_
#define MSGPROXY_TESTS_SIM_SIM_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/sim_client.h"
#include "tools/sim/scenario.h"
#include "tools/sim/simulator.h"

namespace msgproxy::test {

inline constexpr int kToday = 20240105;

// One ID with a full Key (3 records held) and an instance Key (2 records held); no timers, so
// records come only when a test asks for them.
inline nlohmann::json BaseScenario() {
  return nlohmann::json::parse(R"({
    "name": "test", "seed": 7, "access_key": "KEY1", "alive_ms": 0,
    "date": 20240105, "version": 3, "window": {"start": 930, "end": 1500},
    "users": [{"uid": "U1", "trade_key": "TK1", "credential": "CR1"},
              {"uid": "U2", "trade_key": "TK2", "credential": "CR2"}],
    "settings": {"pass_phrase": "01234567-89ab-cdef-0123-456789abcdef",
                 "server_prefix": "SRVPREF", "client_prefix": "CLIPREF"},
    "connections": [{"id": "ID1", "keys": [
        {"key": "K1", "mode": "full", "width": 16, "initial": 3},
        {"key": "I1", "mode": "instance", "width": 16, "initial": 2}]}],
    "orders": {"Echo": {"reply": "echo"},
               "Silent": {"reply": "none"},
               "Fail": {"reply": "fixed", "err_code": 5, "err_desc": "no money",
                        "body": "rejected", "fields": {"Reason": "funds"}},
               "Slow": {"reply": "echo", "delay_ms": 20}}
  })");
}

// Starts a simulator on free loopback ports; fails the test when it cannot.
inline std::unique_ptr<sim::CSimulator> StartSim(const nlohmann::json& scenario,
                                                 sim::SimOptions options = {}) {
  auto simulator = std::make_unique<sim::CSimulator>(sim::ParseScenario(scenario, kToday));
  std::string error;
  EXPECT_TRUE(simulator->Start(options, &error)) << error;
  return simulator;
}

// Connects and logs in with the plain login; fails the test unless "D100KEY1" comes back.
inline void LogIn(SimClient& client, uint16_t port) {
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.SendText("C1{KEY1}"));
  auto result = client.WaitText("D1");
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ("D100KEY1", result->text);
}

// Sends a text frame and waits until the simulator has handled it (what the test asks of the
// simulator afterwards then comes after it).
inline void SendHandled(sim::CSimulator& simulator, SimClient& client, const std::string& text) {
  size_t from = simulator.recorder().Count();
  ASSERT_TRUE(client.SendText(text));
  auto event = simulator.recorder().WaitFor(
      [&text](const nlohmann::json& e) { return e.value("text", "") == text; }, SimClient::kWait,
      from);
  ASSERT_FALSE(event.is_null()) << text;
}

// Carries out an action given as JSON; fails the test when it is refused.
inline void Act(sim::CSimulator& simulator, const std::string& json) {
  ASSERT_EQ("", simulator.ApplyCommand(nlohmann::json::parse(json)));
}

// The marker pattern: everything the simulator queued before the marker has been received when
// the marker arrives, so "nothing before the marker" proves that nothing was sent.
inline void ExpectNothingBeforeMark(sim::CSimulator& simulator, SimClient& client) {
  Act(simulator, R"({"do": "text", "text": "MARK"})");
  auto frame = client.Next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ("MARK", frame->text);
}

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SIM_SIM_TEST_UTIL_H_
