// The notifications of an item's change reach the sinks after the change has released the
// item, in the order the item raised them, also when another change of the same item comes
// while they are being sent (on the sending thread or on another one).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/msg_full.h"
#include "support/store_fakes.h"
#include "support/test_support.h"
#include "worker/item_change.h"

namespace msgproxy {
namespace {

using test::kStoreTestDate;
using Texts = std::vector<std::string>;

// Runs `on_record` inside OnMsgRecord (on the notifying thread) and records the indexes.
class HookSink final : public IMsgNotify {
 public:
  void OnMsgStatus(const std::string&, const std::string&, int32_t, int32_t) override {}
  void OnMsgNewDate(const std::string&, const std::string&, int32_t) override {}
  void OnMsgRecord(const std::string&, const std::string&, int32_t index) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      indexes_.push_back(index);
      threads_.push_back(std::this_thread::get_id());
    }
    if (on_record) on_record(index);
  }
  void OnMsgRecords(const std::string&, const std::string&, int32_t, int32_t) override {}
  void OnMsgVersion(const std::string&, const std::string&, int32_t) override {}
  void OnMsgInstRecord(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgInstLast(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgDynamic(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgConnectTimeout(const std::string&, const std::string&, const MsgAddressRecord&,
                           int32_t) override {}

  std::vector<int32_t> indexes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return indexes_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

  std::function<void(int32_t)> on_record;

 private:
  std::mutex mutex_;
  std::vector<int32_t> indexes_;
  std::vector<std::thread::id> threads_;
};

class ItemNoticesTest : public test::StoreTest {
 protected:
  ItemNoticesTest() : item_("ID1", "K1", "ID1_K1", &proxy_) { proxy_.AddNotify(&hook_); }

  // A pushed record at `index`, changed as the worker's dispatch changes items.
  void Push(int32_t index) {
    ChangeItem(proxy_, &item_, [&](CMsgItem* item) {
      item->ProcTick({kStoreTestDate, 0, 0, 8, index, '0', "record" + std::to_string(index)});
    });
  }

  CMsgFull item_;
  HookSink hook_;
};

TEST_F(ItemNoticesTest, ASinkRunsWithTheItemReleasedAndFindsTheNotifiedRecord) {
  std::atomic<bool> writer_entered{false};
  Texts seen;
  hook_.on_record = [&](int32_t index) {
    // Another thread can change the item meanwhile: the module holds no section of it.
    std::thread other([&] {
      WriteSection write(item_.guard());
      writer_entered = true;
    });
    other.join();
    uint8_t* buffer = nullptr;
    int32_t width = 0;
    int32_t count = 1;
    ASSERT_EQ(1, item_.GetRecords(&buffer, &width, index, &count));
    seen.emplace_back(reinterpret_cast<char*>(buffer),
                      strnlen(reinterpret_cast<char*>(buffer), width));
    delete[] buffer;
  };
  Push(1);
  EXPECT_TRUE(writer_entered.load());
  EXPECT_EQ((Texts{"record1"}), seen);
}

TEST_F(ItemNoticesTest, AChangeFromInsideANotificationIsSentAfterIt) {
  std::vector<int32_t> inside;
  hook_.on_record = [&](int32_t index) {
    if (index == 1) {
      Push(2);  // the same item, on the sending thread: queued behind this notification
      inside = hook_.indexes();
    }
  };
  Push(1);
  EXPECT_EQ((std::vector<int32_t>{1}), inside);
  EXPECT_EQ((std::vector<int32_t>{1, 2}), hook_.indexes());
}

TEST_F(ItemNoticesTest, AnotherThreadsChangeWhileTheNoticesAreSentComesAfterThemInOrder) {
  std::promise<void> changed;
  hook_.on_record = [&](int32_t index) {
    if (index != 1) return;
    // Another thread changes the item while this one sends: its notification waits its turn
    // and the call returns without waiting for it.
    std::thread other([&] {
      Push(2);
      Push(3);
      changed.set_value();
    });
    other.join();
  };
  Push(1);
  changed.get_future().wait();
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), hook_.indexes());
  const std::vector<std::thread::id> threads = hook_.threads();
  ASSERT_EQ(3u, threads.size());
  EXPECT_EQ(threads[0], threads[1]) << "the sending thread sends what came meanwhile";
  EXPECT_EQ(threads[0], threads[2]);
}

TEST_F(ItemNoticesTest, ChangesFromManyThreadsAreEachNotifiedOnceInTheirOrder) {
  // Each change pushes the item's next record inside its section, so the sinks must see
  // 1, 2, 3, ... whichever thread sends; a sender that gave up its queue while another thread
  // queued would leave a notification behind (or send it twice, or out of turn).
  constexpr int kThreads = 4;
  constexpr int kChangesPerThread = 20000;
  int32_t next = 0;  // changed inside the item's writer section only
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kChangesPerThread; ++i) {
        ChangeItem(proxy_, &item_, [&](CMsgItem* item) {
          item->guard().AssertWriter();
          ++next;
          item->ProcTick({kStoreTestDate, 0, 0, 8, next, '0', "record"});
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<int32_t> expected(kThreads * kChangesPerThread);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int32_t>(i) + 1;
  EXPECT_EQ(expected, hook_.indexes());
  EXPECT_FALSE(item_.notice_sender().sending()) << "the last sender gave the sending up";
}

TEST_F(ItemNoticesTest, AThrowingSinkLosesItsBatchAndTheNextChangeSendsOn) {
  hook_.on_record = [](int32_t index) {
    if (index == 1) throw std::runtime_error("sink failed");
  };
  EXPECT_THROW(Push(1), std::runtime_error);
  EXPECT_FALSE(item_.notice_sender().sending());
  Push(2);
  EXPECT_EQ((std::vector<int32_t>{1, 2}), hook_.indexes());
}

TEST_F(ItemNoticesTest, ARecordNotifiedOutsideAChangeGoesToTheSinksAtOnce) {
  // Item code run in a bare section (as some tests do) still notifies, from inside it.
  Tick(item_, kStoreTestDate, 0, 1, "record1");
  EXPECT_EQ((std::vector<int32_t>{1}), hook_.indexes());
}

}  // namespace
}  // namespace msgproxy
