// The module's own connection worker against the simulator: the plain login, the whole
// version-101 challenge, a refused login and an order, each computed by both real sides.
#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "support/worker_fixture.h"

namespace msgproxy::test {
namespace {

// Puts a real connection worker from the proxy in front of a running simulator and checks what
// each side reports. A test stores the login with MsgConnect, drives one connect step through
// ConnectWorker, then reads the outcome from the sink, the log or the simulator's recorder and
// counters. Faults are switched on before the connect step, because that step starts the exchange
// they are meant to change.
class SimModuleTest : public WorkerFixture {
 protected:
  void SetUp() override {
    WorkerFixture::SetUp();
    nlohmann::json scenario = BaseScenario();
    scenario["access_key"] = kTestAccessKey;
    scenario["settings"] = {{"pass_phrase", kTestPassPhrase},
                            {"server_prefix", kTestServerPrefix},
                            {"client_prefix", kTestClientPrefix}};
    // The version 101 tests pass these same three strings to MsgConnect, so a change here has to
    // be made there too.
    scenario["users"] = {
        {{"uid", "Trader1"}, {"trade_key", "TradeKeySecret1"}, {"credential", "PasswordSecret1"}}};
    simulator_ = StartSim(scenario);
    // Needs the port of the running simulator, so it has to follow StartSim.
    AddRecord("ID1", simulator_->push_port());
  }

  // Runs the worker's connect step once; the simulator then sees the connection.
  CMsgWorker* ConnectWorker() {
    CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");
    // A null worker is returned untouched, so the caller's ASSERT_NE reports it instead of the
    // test crashing.
    if (worker != nullptr) worker->OnTimer();
    return worker;
  }

  std::unique_ptr<sim::CSimulator> simulator_;
};

TEST_F(SimModuleTest, PlainLogin) {
  ASSERT_EQ(1, proxy_->MsgConnect("ID1", 0));
  ASSERT_NE(nullptr, ConnectWorker());
  EXPECT_TRUE(sink_.WaitFor("status ID1  100 0"));
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID1"));
  // value() with a default passes over events that have no "text" field.
  auto tag = simulator_->recorder().WaitFor(
      [](const nlohmann::json& e) { return e.value("text", "") == "C5{TagOne}"; },
      SimClient::kWait);
  EXPECT_FALSE(tag.is_null());
}

TEST_F(SimModuleTest, Version101ChallengeBothWays) {
  ASSERT_EQ(1,
            proxy_->MsgConnect("ID1", 0, "Trader1", "TradeKeySecret1", "PasswordSecret1", "101"));
  ASSERT_NE(nullptr, ConnectWorker());
  EXPECT_TRUE(sink_.WaitFor("status ID1  100 0"));
  EXPECT_EQ(1u, simulator_->stats().logins_accepted);
  // The counter above is the simulator's view and these texts come from the log, so a handshake
  // that only one side finished fails the test.
  EXPECT_TRUE(log_.Contains("MsgWorker VerifyHash Succeeded!"));
  EXPECT_TRUE(log_.Contains("Push LoginNew OK"));
}

TEST_F(SimModuleTest, WrongChallengeHashIsRefusedByTheModule) {
  Act(*simulator_, R"({"do": "faults", "faults": {"wrong_challenge_hash": true}})");
  ASSERT_EQ(1,
            proxy_->MsgConnect("ID1", 0, "Trader1", "TradeKeySecret1", "PasswordSecret1", "101"));
  ASSERT_NE(nullptr, ConnectWorker());
  // A login refused by the simulator gives status 202 as well; the log text below tells the two
  // causes apart.
  EXPECT_TRUE(sink_.WaitFor("status ID1  202 0"));
  EXPECT_TRUE(log_.Contains("Push Socket LoginNewChallenge Hash Error!"));
}

TEST_F(SimModuleTest, RefusedPlainLogin) {
  Act(*simulator_, R"({"do": "faults", "faults": {"refuse_login": 3}})");
  ASSERT_EQ(1, proxy_->MsgConnect("ID1", 0));
  ASSERT_NE(nullptr, ConnectWorker());
  EXPECT_TRUE(sink_.WaitFor("status ID1  202 0"));
  EXPECT_EQ(0, proxy_->IsMsgConnected("ID1"));
}

TEST_F(SimModuleTest, OrderAnsweredThroughTheModule) {
  ASSERT_EQ(1, proxy_->MsgConnect("ID1", 0));
  ASSERT_NE(nullptr, ConnectWorker());
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 0"));
  const uint8_t data[] = {'x', 'y', 'z'};
  MsgOrderResult result;
  EXPECT_EQ(0, proxy_->ExecOrder("ID1", "Echo", {"Acct", "123"}, data, 3, 5, &result));
  EXPECT_EQ(0, result.failed);
  ASSERT_EQ(3, result.answer_length);
  EXPECT_EQ("xyz", std::string(reinterpret_cast<char*>(result.answer_data), 3));
  // The caller frees the answer buffer, and does so before result is passed to the next order.
  delete[] result.answer_data;
  // The return value 4 and the scenario's own error code 5 are separate results.
  EXPECT_EQ(4, proxy_->ExecOrder("ID1", "Fail", {}, nullptr, 0, 5, &result));
  EXPECT_EQ(5, result.error_code);
  EXPECT_EQ("no money", result.error_text);
  delete[] result.answer_data;
}

}  // namespace
}  // namespace msgproxy::test
