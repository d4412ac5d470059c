// Sinks that call back into the front end from inside every notification (the item operations,
// lookups, snapshots, subscriptions of other Keys) while host threads connect and disconnect
// the same ID, subscribe and unsubscribe its Keys, and clear and reload a Key; and Fini while
// all of that runs. None of it may deadlock (the watchdog aborts a hung run), and a sink that
// reads the notified record inside OnMsgRecord finds it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/watchdog.h"

namespace msgproxy::test {
namespace {

// Calls into the front end from inside each notification, a different operation each time.
class ReentrantSink final : public IMsgNotify {
 public:
  void SetProxy(IMsgProxy* proxy) { proxy_ = proxy; }

  void OnMsgStatus(const std::string&, const std::string&, int32_t, int32_t) override { Call(); }
  void OnMsgNewDate(const std::string&, const std::string&, int32_t) override { Call(); }
  void OnMsgRecord(const std::string& id, const std::string& key, int32_t index) override {
    // The notified record is there to be read (K1's records are never dropped here).
    IMsgItem* item = key == "K1" ? proxy_->GetMsg(id, key) : nullptr;
    if (item != nullptr) {
      uint8_t* buffer = nullptr;
      int32_t width = 0;
      int32_t count = 1;
      if (item->GetRecords(&buffer, &width, index, &count) == 1 && count == 1) {
        seen_.fetch_add(1);
      } else {
        missing_.fetch_add(1);
      }
      delete[] buffer;
    }
    Call();
  }
  void OnMsgRecords(const std::string&, const std::string&, int32_t, int32_t) override { Call(); }
  void OnMsgVersion(const std::string&, const std::string&, int32_t) override { Call(); }
  void OnMsgInstRecord(const std::string&, const std::string&, const std::string&) override {
    Call();
  }
  void OnMsgInstLast(const std::string&, const std::string&, const std::string&) override {
    Call();
  }
  void OnMsgDynamic(const std::string&, const std::string&, const std::string&) override { Call(); }
  void OnMsgConnectTimeout(const std::string&, const std::string&, const MsgAddressRecord&,
                           int32_t) override {}

  // Records seen inside OnMsgRecord, and records notified but not found there.
  int seen() const { return seen_.load(); }
  int missing() const { return missing_.load(); }
  int calls() const { return calls_.load(); }

 private:
  // One of the operations a sink may call, on the Keys of ID1 in turn.
  void Call() {
    static const char* const kKeys[] = {"K1", "K3", "I1", "S1", "S2"};
    const int n = calls_.fetch_add(1);
    const std::string key = kKeys[n % 5];
    switch ((n / 5) % 6) {
      case 0:
        if (IMsgItem* item = proxy_->GetMsg("ID1", key)) item->GetRecordCount();
        break;
      case 1:
        if (IMsgItem* item = proxy_->GetMsg("ID1", key)) {
          uint8_t* buffer = nullptr;
          int32_t width = 0;
          int32_t count = 5;
          item->GetRecords(&buffer, &width, 1, &count);
          delete[] buffer;
        }
        break;
      case 2: {
        uint8_t* block = nullptr;
        int32_t length = 0;
        if (proxy_->ExecQuery("ID1", key, 0, 0, 0, &block, &length) == 0) delete[] block;
        break;
      }
      case 3:
        proxy_->AddMsg("ID1", n % 2 ? "S1" : "S2", 0);
        break;
      case 4:
        proxy_->RemoveMsg("ID1", n % 2 ? "S1" : "S2");
        break;
      default:
        if (IMsgItem* item = proxy_->GetMsg("ID1", key)) {
          MsgItemHeader header{};
          item->GetHeader(&header);
          item->GetVersion();
        }
        break;
    }
  }

  IMsgProxy* proxy_ = nullptr;
  std::atomic<int> calls_{0};
  std::atomic<int> seen_{0};
  std::atomic<int> missing_{0};
};

class SinkReentryTest : public E2eFixture {
 protected:
  // ID1: K1 pushes every millisecond, I1 holds 2 records (sent again with each subscription),
  // K3 holds 20 records to pull.
  nlohmann::json Scenario() override {
    nlohmann::json scenario = E2eScenario();
    nlohmann::json& keys = scenario["connections"][0]["keys"];
    keys[0]["tick_ms"] = 1;
    keys.push_back({{"key", "K3"}, {"mode", "full"}, {"width", 24}, {"initial", 20}});
    return scenario;
  }

  void SetUp() override {
    E2eFixture::SetUp();
    reentrant_.SetProxy(proxy_.get());
    proxy_->AddNotify(&reentrant_);
  }

  // Repeats `call` on a host thread of its own, with a pause after each, until StopAll.
  void Repeat(std::chrono::microseconds pause, std::function<void()> call) {
    threads_.emplace_back([this, pause, call] {
      while (!stop_.load()) {
        call();
        rounds_.fetch_add(1);
        std::this_thread::sleep_for(pause);
      }
    });
  }
  void StopAll() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  // Host threads on the same ID and Keys: a second use of ID1 connected and released (each
  // connect binds the ID's items again), K1 dropped to the dead list and taken back, the
  // instance Key unsubscribed and subscribed, K3 cleared and reloaded.
  void HammerId1() {
    using std::chrono::microseconds;
    Repeat(microseconds(500), [this] {
      proxy_->MsgConnect("ID1", 0);
      proxy_->MsgDisconnect("ID1");
    });
    Repeat(microseconds(500), [this] {
      proxy_->RemoveMsg("ID1", "K1");
      proxy_->AddMsg("ID1", "K1", 0);
    });
    Repeat(microseconds(10000), [this] {  // each subscription has the server send I1 again
      proxy_->RemoveMsg("ID1", "I1");
      proxy_->AddMsg("ID1", "I1", 1);
    });
    Repeat(microseconds(20000), [this] {  // each reload is a pull from the server
      proxy_->ClearBuffer("ID1", "K3");
      proxy_->UpdateData("ID1", "K3");
    });
  }

  bool LogInAndSubscribe() {
    if (LogInPlain("ID1") == nullptr) return false;
    return proxy_->AddMsg("ID1", "K1", 0) == 1 && proxy_->AddMsg("ID1", "I1", 1) == 1 &&
           proxy_->AddMsg("ID1", "K3", 0) == 1;
  }

  ReentrantSink reentrant_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::vector<std::thread> threads_;
};

TEST_F(SinkReentryTest, SinksCallingBackWhileHostThreadsChangeTheSameIdNeverDeadlock) {
  Watchdog watchdog("SinksCallingBack", std::chrono::seconds(60));
  ASSERT_TRUE(LogInAndSubscribe());
  HammerId1();
  // Until the sinks have called back a few thousand times, at most 8 s.
  WaitUntil([&] { return reentrant_.calls() > 3000 && rounds_.load() > 200; },
            std::chrono::milliseconds(8000));
  watchdog.Step("joining the host threads");
  StopAll();
  EXPECT_GT(reentrant_.calls(), 0);
  EXPECT_GT(reentrant_.seen(), 0);
  EXPECT_EQ(0, reentrant_.missing());
  std::printf("%d calls from sinks, %d host rounds, %d records read in OnMsgRecord, %d not\n",
              reentrant_.calls(), rounds_.load(), reentrant_.seen(), reentrant_.missing());
}

TEST_F(SinkReentryTest, FiniWhileSinksCallBackOnTheModulesThreads) {
  Watchdog watchdog("FiniWhileSinksCallBack", std::chrono::seconds(60));
  ASSERT_TRUE(LogInAndSubscribe());
  ASSERT_TRUE(WaitUntil([&] { return reentrant_.calls() > 200; }));
  watchdog.Step("Fini");
  // The module's threads (and the sinks on them) run until Fini has stopped them.
  proxy_->Fini();
  EXPECT_EQ(nullptr, proxy_->GetMsg("ID1", "K1"));
}

}  // namespace
}  // namespace msgproxy::test
