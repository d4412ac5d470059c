// A worker that host threads are using while another host thread disconnects its last ID: the
// calls that found the worker (orders, other trade keys, snapshots, updates) must finish on a
// live worker or find none, never on a freed one. The simulator pushes records all the while.
// Each test runs under a watchdog, so a hang fails at once; every thread is joined.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "orders/order_task_mgr.h"
#include "support/watchdog.h"

namespace msgproxy::test {
namespace {

using std::chrono::milliseconds;

class WorkerLifetimeTest : public E2eFixture {
 protected:
  // K1 pushes a record every millisecond while subscribed.
  nlohmann::json Scenario() override {
    nlohmann::json scenario = E2eScenario();
    scenario["connections"][0]["keys"][0]["tick_ms"] = 1;
    scenario["orders"]["Silent"] = {{"reply", "none"}};
    return scenario;
  }

  // MsgConnect of ID1 with three version-101 accounts, then the login; true once logged in.
  bool ConnectAndLogIn() {
    AddSimRecord("ID1");
    if (proxy_->MsgConnect("ID1", 0, "Trader1", "TradeKeySecret1", "PasswordSecret1", "101") != 1) {
      return false;
    }
    proxy_->AddUser("ID1", "Trader2", "TradeKeySecret2", "PasswordSecret2", "101");
    proxy_->AddUser("ID1", "Trader3", "TradeKeySecret3", "PasswordSecret3", "101");
    CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");  // only this thread disconnects
    if (worker == nullptr) return false;
    // Ticks as the worker's timer would: a login that the server refused, or a connection it
    // closed, is tried again on the next tick.
    for (int tick = 0; tick < 10; ++tick) {
      Advance(1);
      worker->OnTimer();
      if (WaitUntil([&] { return proxy_->IsMsgConnected("ID1") == 1; }, milliseconds(500))) {
        return true;
      }
    }
    return false;
  }

  // Starts `count` host threads that repeat `call` until Stop.
  void Hammer(int count, std::function<void(int)> call) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, call, i] {
        for (int n = 0; !stop_.load(); ++n) {
          call(i * 1000000 + n);
          calls_.fetch_add(1);
          // A breath between calls: without a worker they return at once, and thirteen threads
          // that never pause would starve the simulator and the module's threads.
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    }
  }
  void StopAll() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
  // Waits until the host threads have made `more` calls (bounded).
  void WaitForCalls(int more) {
    const int target = calls_.load() + more;
    WaitUntil([&] { return calls_.load() >= target; }, milliseconds(2000));
  }

  // The host calls of the race: orders, other trade keys, snapshots and updates of ID1.
  void HammerEveryCallOfId1() {
    Hammer(8, [this](int) {
      MsgOrderResult result;
      const int32_t status = proxy_->ExecOrder("ID1", "Echo", {"N", "1"}, nullptr, 0, 1, &result);
      delete[] result.answer_data;
      if (status < 0 || status > 3) bad_status_.fetch_add(1);
    });
    // Not while a login is under way: the server refuses a second account's login before the
    // first one's challenge is answered.
    Hammer(3, [this](int n) {
      std::shared_lock<std::shared_mutex> gate(login_gate_);
      proxy_->SendOtherTradeKey("ID1", "Other" + std::to_string(n));
    });
    Hammer(1, [this](int) {
      uint8_t* block = nullptr;
      int32_t length = 0;
      if (proxy_->ExecQuery("ID1", "K1", 0, 0, 0, &block, &length) == 0) delete[] block;
    });
    Hammer(1, [this](int) { proxy_->UpdateData("ID1", "K1"); });
  }

  std::atomic<bool> stop_{false};
  // Held by the main thread while it logs in, by the other-trade-key threads for each call.
  std::shared_mutex login_gate_;
  std::atomic<int> calls_{0};
  std::atomic<int> bad_status_{0};
  std::vector<std::thread> threads_;
};

TEST_F(WorkerLifetimeTest, HostCallsRacingTheLastDisconnectNeverTouchAFreedWorker) {
  Watchdog watchdog("HostCallsRacingTheLastDisconnect", std::chrono::seconds(120));
  constexpr int kRounds = 40;
  ASSERT_TRUE(ConnectAndLogIn());
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K1", 0));
  HammerEveryCallOfId1();
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    watchdog.Step("round " + std::to_string(rounds));
    if (rounds > 0) {
      std::unique_lock<std::shared_mutex> gate(login_gate_);
      // A login that meets the traffic of the round before (orders sent while no one was
      // logged in, the server still closing the last session) is refused now and then: up to
      // three tries.
      bool logged_in = ConnectAndLogIn();
      for (int tries = 1; !logged_in && tries < 3; ++tries) {
        proxy_->MsgDisconnect("ID1");
        logged_in = ConnectAndLogIn();
      }
      if (!logged_in) break;
    }
    WaitForCalls(40);
    proxy_->MsgDisconnect("ID1");  // the last use: the worker logs out and goes
    EXPECT_EQ(nullptr, proxy_->FindWorkerForTest("ID1"));
    WaitForCalls(20);  // calls that find no worker
  }
  watchdog.Step("joining the host threads");
  StopAll();
  EXPECT_EQ(kRounds, rounds) << "a round could not log in again";

  EXPECT_EQ(0, bad_status_.load());
  if (rounds < kRounds) {  // what the server got and the module wrote, for the failure
    for (const std::string& text : Texts("C")) std::printf("sent: %.40s\n", text.c_str());
    for (const nlohmann::json& event : simulator_->recorder().Events()) {
      if (event["type"] == "close" || event["type"] == "accept") {
        std::printf("server: %s\n", event.dump().c_str());
      }
    }
    std::vector<std::string> lines;
    for (const std::string& line : log_.Lines()) {
      if (line.find("Order") == std::string::npos && line.find("Send Error") == std::string::npos &&
          line.find("Pull Data") == std::string::npos && line.rfind("BD", 0) != 0) {
        lines.push_back(line);
      }
    }
    for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) {
      std::printf("log: %.120s\n", lines[i].c_str());
    }
  }
  std::printf("%d rounds, %d host calls\n", rounds, calls_.load());
}

TEST_F(WorkerLifetimeTest, FiniWhileOrdersWaitAndRecordsArriveEndsEveryOrderWith3) {
  Watchdog watchdog("FiniWhileOrdersWait", std::chrono::seconds(60));
  ASSERT_TRUE(ConnectAndLogIn());
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K1", 0));
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 ", kE2eWait, true));
  constexpr int kOrders = 4;
  std::atomic<int> cancelled{0};
  std::vector<std::thread> orders;
  for (int i = 0; i < kOrders; ++i) {
    orders.emplace_back([&] {
      MsgOrderResult result;
      if (proxy_->ExecOrder("ID1", "Silent", {}, nullptr, 0, 30, &result) == 3 && result.failed) {
        cancelled.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return proxy_->order_task_mgr()->PendingCount() == kOrders; }));
  watchdog.Step("Fini");
  proxy_->Fini();  // the worker goes first, with its frame thread; then the orders end
  for (std::thread& order : orders) order.join();
  EXPECT_EQ(kOrders, cancelled.load());
}

}  // namespace
}  // namespace msgproxy::test
