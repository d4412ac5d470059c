/*
 * Checks how CProxy hands notifications to its registered sinks: in which order, with which
 * arguments, and how this holds up when threads notify while sinks come and go. A recording sink
 * turns each call into one line of text in a journal, and a test reads back what arrived by taking
 * the journal's contents, which empties it for the next step. The threaded status tests act
 * through a hook that the sink runs inside OnMsgStatus. The journal entry is written before that
 * hook runs, so it exists even while the sink is held up there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy.h"
#include "support/log_texts.h"
#include "support/test_support.h"

namespace msgproxy {
namespace {

using std::chrono::milliseconds;
using test::AddressText;
using test::LogCapture;
using test::WaitUntil;
using Calls = std::vector<std::string>;

// The calls that reached the sinks of one test, in the order they arrived.
class Journal {
 public:
  // Takes the lock because sinks running on several notifying threads can write to the same
  // journal.
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  // Hands over the calls gathered so far and leaves the journal empty, so the next Take returns
  // only what arrived after this one.
  Calls Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Calls calls;
    calls.swap(calls_);
    return calls;
  }

 private:
  std::mutex mutex_;
  Calls calls_;
};

// A host's sink that writes each call as "<name>.<operation>(<arguments>)".
class RecordingSink final : public IMsgNotify {
 public:
  // The sink keeps a bare pointer to the journal, so the journal must outlive it. In the fixture,
  // journal_ is declared ahead of the sinks and is therefore destroyed after them.
  RecordingSink(std::string name, Journal* journal) : name_(std::move(name)), journal_(journal) {}
  virtual ~RecordingSink() = default;

  void OnMsgStatus(const std::string& ids, const std::string& key, int32_t code,
                   int32_t detail) override {
    // The arguments are joined by commas without escaping, so an ID list keeps its own comma: IDs
    // "ID1,ID2" with an empty key, code 100 and detail 1 give "OnMsgStatus(ID1,ID2,,100,1)".
    Add("OnMsgStatus", ids + "," + key + "," + std::to_string(code) + "," + std::to_string(detail));
    // The hook is optional; calling an empty std::function would throw std::bad_function_call.
    if (on_status) on_status();
  }
  void OnMsgNewDate(const std::string& id, const std::string& key, int32_t date) override {
    Add("OnMsgNewDate", id + "," + key + "," + std::to_string(date));
  }
  void OnMsgRecord(const std::string& id, const std::string& key, int32_t index) override {
    Add("OnMsgRecord", id + "," + key + "," + std::to_string(index));
  }
  void OnMsgRecords(const std::string& id, const std::string& key, int32_t first,
                    int32_t count) override {
    Add("OnMsgRecords", id + "," + key + "," + std::to_string(first) + "," + std::to_string(count));
  }
  void OnMsgVersion(const std::string& id, const std::string& key, int32_t version) override {
    Add("OnMsgVersion", id + "," + key + "," + std::to_string(version));
  }
  void OnMsgInstRecord(const std::string& id, const std::string& key,
                       const std::string& record) override {
    Add("OnMsgInstRecord", id + "," + key + "," + record);
  }
  void OnMsgInstLast(const std::string& id, const std::string& key,
                     const std::string& record) override {
    Add("OnMsgInstLast", id + "," + key + "," + record);
  }
  void OnMsgDynamic(const std::string& id, const std::string& key,
                    const std::string& frame) override {
    Add("OnMsgDynamic", id + "," + key + "," + frame);
  }
  // The text goes in brackets so that an empty one still shows, as "[]". The host is read from the
  // record but the port from the separate argument.
  void OnMsgConnectTimeout(const std::string& id, const std::string& text,
                           const MsgAddressRecord& address, int32_t push_port) override {
    last_address = &address;
    Add("OnMsgConnectTimeout",
        id + ",[" + text + "]," + address.push_host + "," + std::to_string(push_port));
  }

  std::function<void()> on_status;  // runs inside OnMsgStatus, on the notifying thread
  // Kept only to compare identity with the caller's record. It is not a copy, so it must not be
  // followed once that record is gone.
  const MsgAddressRecord* last_address = nullptr;

 private:
  void Add(const char* operation, const std::string& arguments) {
    journal_->Add(name_ + "." + operation + "(" + arguments + ")");
  }

  std::string name_;
  Journal* journal_;
};

// The log capture is declared first, so it is set up before the proxy and removed after it. No
// sink is registered at the start; each test adds those it needs.
class NotifyTest : public ::testing::Test {
 protected:
  void Status(int32_t code = 100) { proxy_.NotifyStatus("ID1,ID2", "", code, 0); }
  // The sinks' names in the order one status notification reached them.
  Calls Order() {
    // Drops what earlier steps recorded, so the names come from this one notification alone.
    journal_.Take();
    Status();
    Calls names;
    // A journal line starts with the sink's name up to the first dot:
    // "A.OnMsgStatus(ID1,ID2,,100,0)" gives "A".
    for (const auto& call : journal_.Take()) names.push_back(call.substr(0, call.find('.')));
    return names;
  }

  LogCapture log_;
  Journal journal_;
  CProxy proxy_;
  RecordingSink a_{"A", &journal_};
  RecordingSink b_{"B", &journal_};
  RecordingSink c_{"C", &journal_};
};

// Sends each of the nine kinds of notification with an empty sink list, which must be accepted
// quietly.
TEST_F(NotifyTest, WithoutSinksNotificationsDoNothing) {
  MsgAddressRecord address;
  proxy_.NotifyStatus("ID1", "", 100, 0);
  proxy_.NotifyNewDate("ID1", "K", 20240102);
  proxy_.NotifyRecord("ID1", "K", 1);
  proxy_.NotifyRecords("ID1", "K", 1, 2);
  proxy_.NotifyVersion("ID1", "K", 3);
  proxy_.NotifyInstRecord("ID1", "K", "r");
  proxy_.NotifyInstLast("ID1", "K", "r");
  proxy_.NotifyDynamic("ID1", "K", "f");
  proxy_.NotifyConnectTimeout("ID1", "", address, 7000);
  EXPECT_TRUE(journal_.Take().empty());
  EXPECT_TRUE(log_.Lines().empty()) << "notifications write no log line";
}

// The sinks are added as C, A, B, which is neither the order of their names nor that of their
// addresses within the fixture, so sorting by either would show up here.
TEST_F(NotifyTest, SinksAreCalledInTheOrderTheyWereAdded) {
  EXPECT_EQ(1, proxy_.AddNotify(&c_));
  EXPECT_EQ(1, proxy_.AddNotify(&a_));
  EXPECT_EQ(1, proxy_.AddNotify(&b_));
  EXPECT_EQ((Calls{"C", "A", "B"}), Order());
  EXPECT_EQ((Calls{"Add Notify: " + AddressText(&c_), "Add Notify: " + AddressText(&a_),
                   "Add Notify: " + AddressText(&b_)}),
            log_.Lines());
}

// The list goes from A, B, A to B, A, then to B, then to empty. The B in the middle tells the two
// A entries apart: removing the last one instead would leave A, B.
TEST_F(NotifyTest, ASinkAddedTwiceIsCalledTwiceAndRemoveTakesOnlyTheFirstEntry) {
  proxy_.AddNotify(&a_);
  proxy_.AddNotify(&b_);
  proxy_.AddNotify(&a_);
  EXPECT_EQ((Calls{"A", "B", "A"}), Order());
  // Drops the three "Add Notify" lines, so the final comparison covers just the removals.
  log_.Clear();
  proxy_.RemoveNotify(&a_);
  EXPECT_EQ((Calls{"B", "A"}), Order());
  proxy_.RemoveNotify(&a_);
  EXPECT_EQ((Calls{"B"}), Order());
  proxy_.RemoveNotify(&b_);
  EXPECT_EQ((Calls{}), Order());
  EXPECT_EQ((Calls{"Remove Notify: " + AddressText(&a_), "Remove Notify: " + AddressText(&a_),
                   "Remove Notify: " + AddressText(&b_)}),
            log_.Lines());
}

// A removal is logged whether or not it finds an entry, and a null pointer is written as "0".
TEST_F(NotifyTest, RemovingASinkThatWasNeverAddedLogsAndChangesNothing) {
  proxy_.AddNotify(&a_);
  proxy_.AddNotify(&b_);
  log_.Clear();
  proxy_.RemoveNotify(&c_);
  proxy_.RemoveNotify(nullptr);
  EXPECT_EQ((Calls{"A", "B"}), Order());
  EXPECT_EQ((Calls{"Remove Notify: " + AddressText(&c_), "Remove Notify: 0"}), log_.Lines());
}

TEST_F(NotifyTest, EachNotificationReachesItsOperationWithItsArguments) {
  MsgAddressRecord address;
  address.push_host = "127.0.0.1";
  address.push_port = 7000;
  address.pull_address = "127.0.0.1:8080";
  address.client_tag = "tag";
  // The expected call leaves out the sink's name; the loop puts "A." and "B." in front, as both
  // sinks must get the same arguments.
  struct Case {
    std::function<void()> notify;
    std::string call;
  };
  const Case cases[] = {
      {[&] { proxy_.NotifyStatus("ID1,ID2", "", 100, 1); }, "OnMsgStatus(ID1,ID2,,100,1)"},
      {[&] { proxy_.NotifyStatus("ID1", "K1", 300, 9); }, "OnMsgStatus(ID1,K1,300,9)"},
      {[&] { proxy_.NotifyNewDate("ID1", "K1", 20240102); }, "OnMsgNewDate(ID1,K1,20240102)"},
      {[&] { proxy_.NotifyRecord("ID1", "K1", 17); }, "OnMsgRecord(ID1,K1,17)"},
      {[&] { proxy_.NotifyRecords("ID1", "K1", 5, 12); }, "OnMsgRecords(ID1,K1,5,12)"},
      {[&] { proxy_.NotifyVersion("ID1", "K1", -3); }, "OnMsgVersion(ID1,K1,-3)"},
      {[&] { proxy_.NotifyInstRecord("ID1", "K1", "rec|1"); }, "OnMsgInstRecord(ID1,K1,rec|1)"},
      {[&] { proxy_.NotifyInstLast("ID1", "K1", "rec|2"); }, "OnMsgInstLast(ID1,K1,rec|2)"},
      {[&] { proxy_.NotifyDynamic("ID1", "K1", "07{dyn}"); }, "OnMsgDynamic(ID1,K1,07{dyn})"},
      {[&] { proxy_.NotifyConnectTimeout("ID1", "", address, 7000); },
       "OnMsgConnectTimeout(ID1,[],127.0.0.1,7000)"},
  };
  proxy_.AddNotify(&a_);
  proxy_.AddNotify(&b_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    c.notify();
    EXPECT_EQ((Calls{"A." + c.call, "B." + c.call}), journal_.Take());
  }
  // Comparing addresses shows that the sink saw the caller's object itself, where equal contents
  // would also fit a copy.
  EXPECT_EQ(&address, a_.last_address) << "the worker's own record is passed by reference";
}

TEST_F(NotifyTest, NotificationsOfSeveralThreadsRunTogether) {
  // Two notifications are inside the sink at once: neither waits for the other.
  std::atomic<int> inside{0};
  std::atomic<bool> both{false};
  a_.on_status = [&] {
    if (++inside == 2) both = true;
    WaitUntil([&] { return both.load(); }, milliseconds(10000));
  };
  proxy_.AddNotify(&a_);
  std::thread first([&] { Status(); });
  std::thread second([&] { Status(); });
  first.join();
  second.join();
  EXPECT_TRUE(both.load());
}

// A's hook holds the notification open, and B's removal is started meanwhile. It must not complete
// until the hook is released and the notification has gone on to B.
TEST_F(NotifyTest, AddAndRemoveWaitForTheNotificationsRunning) {
  std::mutex mutex;
  std::condition_variable cv;
  // Both flags are read and written under the mutex only.
  bool inside = false, release = false;
  a_.on_status = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    cv.notify_all();
    // Waiting gives the mutex back, which lets the test thread take it and set the release flag.
    // The time limit lets the hook return even if no release comes.
    cv.wait_for(lock, milliseconds(10000), [&] { return release; });
  };
  proxy_.AddNotify(&a_);
  proxy_.AddNotify(&b_);
  std::thread notifier([&] { Status(); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, milliseconds(10000), [&] { return inside; }));
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    proxy_.RemoveNotify(&b_);
    removed = true;
  });
  // Gives the remover time to reach RemoveNotify. If it starts late, the flag is simply still
  // false, so a slow thread cannot make the next check fail.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(removed.load()) << "RemoveNotify must wait for the running notification";
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  }
  notifier.join();
  remover.join();
  // The running notification still reached B; after the removal only A is called.
  Calls calls = journal_.Take();
  ASSERT_EQ(2u, calls.size());
  // A was added first, so its entry is the first of the two and B's the second, written after A's
  // hook returned.
  EXPECT_EQ("B", calls[1].substr(0, 1));
  a_.on_status = nullptr;
  EXPECT_EQ((Calls{"A"}), Order());
}

TEST_F(NotifyTest, ASinkMayBeAddedAndRemovedWhileOtherThreadsNotify) {
  // The sink that comes and goes writes to a journal of its own, so journal_ holds the steady
  // sink's calls alone.
  Journal quiet;
  RecordingSink steady("S", &journal_);
  RecordingSink coming("X", &quiet);
  proxy_.AddNotify(&steady);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> notifiers;
  for (int t = 0; t < kThreads; ++t) {
    notifiers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) proxy_.NotifyRecord("ID1", "K1", i);
    });
  }
  // How many calls this sink gets depends on timing and is not checked. The steady sink must still
  // get 4 * 500 = 2000, so changing the list may neither skip nor repeat it.
  for (int i = 0; i < 100; ++i) {
    proxy_.AddNotify(&coming);
    proxy_.RemoveNotify(&coming);
  }
  for (auto& notifier : notifiers) notifier.join();
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), journal_.Take().size())
      << "the steady sink saw every notification exactly once";
}

}  // namespace
}  // namespace msgproxy
