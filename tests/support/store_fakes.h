// Fakes for the message store tests: a worker that records every call an item makes (and can
// answer an immediate pull the way the real worker does), and a small fixture base that builds
// a front end on a manual clock in UTC with a recording sink registered.
#ifndef MSGPROXY_TESTS_SUPPORT_STORE_FAKES_H_
#define MSGPROXY_TESTS_SUPPORT_STORE_FAKES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "msgproxy/msgproxy.h"
#include "proxy/proxy.h"
#include "runtime/clock.h"
#include "store/item_worker.h"
#include "store/msg_item.h"
#include "support/recording_sink.h"
#include "support/scoped_time_zone.h"

namespace msgproxy::test {

// 2024-03-15 12:00:00 UTC, a Friday.
inline constexpr int64_t kStoreTestStart = 1710504000;
inline constexpr int32_t kStoreTestDate = 20240315;

// A pulled record block: for each record an 8-character field, a 4-digit length and the text.
std::string RecordBlock(const std::vector<std::string>& records);

// An answer the fake worker feeds into its item when PullNow is asked for records (kind 1):
// ProcFull(date, version, first, count, next_pull_seconds, <reader over block>, request flag).
struct PullAnswer {
  int32_t date = 0;
  int32_t version = 0;
  int32_t first = 1;
  int32_t count = 0;
  int32_t next_pull_seconds = 0;
  std::string block;
};

// Records every call an item makes, as texts:
//   "AddItem", "RemoveItem", "SendRef <flag> <id> <key>", "SendRef2 <flag> <id> <key>",
//   "GetTimeWindow", "QueuePull <kind> <first> <count> <flag>",
//   "PullNow <kind> <id> <key> <date> <version> <first> <count> <flag>".
// IsConnecting is answered (and not recorded). PullNow answers with pull_result(); for kind 3
// it first sets `window` on the item, for kind 1 it feeds the next queued PullAnswer through
// ProcFull, both inside the item's writer section as the real worker does. Thread-safe.
class FakeItemWorker final : public IItemWorker {
 public:
  int32_t AddItem(CMsgItem* item) override;
  void RemoveItem(CMsgItem* item) override;
  void SendRef(int32_t flag, const std::string& id, const std::string& key) override;
  void SendRef2(int32_t flag, const std::string& id, const std::string& key) override;
  void GetTimeWindow(CMsgItem* item) override;
  int32_t QueuePull(CMsgItem* item, int32_t kind, int32_t first, int32_t count,
                    int32_t flag) override;
  int32_t PullNow(CMsgReq& request) override;
  int32_t IsConnecting() override;

  // The item that PullNow answers feed (not owned).
  void SetItem(CMsgItem* item);
  void SetConnecting(bool connecting);
  // What PullNow returns (1 by default).
  void SetPullResult(int32_t result);
  // The window that a kind 3 PullNow (and GetTimeWindow, when set) stores in the item.
  void SetWindow(int32_t start, int32_t end);
  // Makes the next PullNow unbind its item (as a disconnect on another thread would).
  void UnbindOnNextPull();
  // Queues an answer for the next kind 1 PullNow.
  void QueueAnswer(PullAnswer answer);

  std::vector<std::string> Calls();
  std::vector<std::string> Take();
  size_t PullNowCount();
  // The binding an item takes (SetWorker): a lease that never ends while the fake lives.
  const std::shared_ptr<IItemWorker>& Share() const { return self_; }

 private:
  const std::shared_ptr<IItemWorker> self_{this, [](IItemWorker*) {}};
  void Add(std::string call);

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::deque<PullAnswer> answers_;
  CMsgItem* item_ = nullptr;
  bool connecting_ = true;
  int32_t pull_result_ = 1;
  int32_t window_start_ = 0;
  int32_t window_end_ = 0;
  bool window_known_ = false;
  bool unbind_ = false;
  size_t pull_now_count_ = 0;
};

// A front end on a manual clock (UTC), with a recording sink registered.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest();
  ~StoreTest() override;

  // Runs ProcTick / ProcFull / ProcInst / ProcDynamic / ProcClear / SetTimeWindow / ResetDate /
  // ResetDay inside the item's writer section, as the worker's dispatch does.
  static int32_t Tick(CMsgItem& item, int32_t date, int32_t version, int32_t index,
                      std::string_view record, char mark = '0');
  static int32_t Full(CMsgItem& item, int32_t date, int32_t version, int32_t first, int32_t count,
                      const std::string& block, int32_t notify_flag = 1,
                      int32_t next_pull_seconds = 0);
  static int32_t Inst(CMsgItem& item, int32_t date, int32_t version, std::string_view record,
                      int32_t last_mark = 0);
  static int32_t Dynamic(CMsgItem& item, const std::string& text, const std::string& frame);
  static int32_t Clear(CMsgItem& item, int32_t kind);
  static void Window(CMsgItem& item, int32_t start, int32_t end);
  static void NewDate(CMsgItem& item, int32_t date);
  static void NewDay(CMsgItem& item, int32_t date, int32_t version);
  // Every record of the item through GetRecords (from 1, all slots), each in its width with
  // the zero padding stripped; empty when GetRecords hands out nothing.
  static std::vector<std::string> Records(IMsgItem& item);
  // The 1-based next index under a reader section.
  static int32_t Next(CMsgItem& item);

  ScopedTimeZone utc_{"UTC"};  // first: set before the front end reads a local date
  ManualClock clock_{kStoreTestStart};
  CProxy proxy_;
  RecordingSink notify_;
  FakeItemWorker worker_;
};

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_STORE_FAKES_H_
