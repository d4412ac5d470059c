/*
 * Stands in for the worker behind a message item and wraps the item's update calls for store
 * tests. FakeItemWorker logs calls as text, and its PullNow feeds a scripted time window or record
 * block back into the item, so the answer path runs without a server. Its script and log share one
 * mutex, which PullNow releases before it touches the item. A test has to call SetItem first, or
 * PullNow only records the call and returns its result. The StoreTest helpers take the item's
 * guard around a single call.
 */
#include "support/store_fakes.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "orders/field_reader.h"
#include "runtime/reader_count_guard.h"
#include "store/msg_req.h"

namespace msgproxy::test {

// Joins the records without separators: {"abc", "de"} gives "SEQ000000003abcSEQ000000002de". The
// length is padded to at least four digits, not cut to four, so a record has to stay within 9999
// bytes to keep the layout. An empty list gives an empty block.
std::string RecordBlock(const std::vector<std::string>& records) {
  std::string block;
  for (const std::string& record : records) {
    char length[16];
    std::snprintf(length, sizeof(length), "%04zu", record.size());
    block.append("SEQ00000").append(length).append(record);
  }
  return block;
}

// ---- FakeItemWorker ----

void FakeItemWorker::Add(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

int32_t FakeItemWorker::AddItem(CMsgItem*) {
  Add("AddItem");
  return 1;
}

void FakeItemWorker::RemoveItem(CMsgItem*) { Add("RemoveItem"); }

void FakeItemWorker::SendRef(int32_t flag, const std::string& id, const std::string& key) {
  Add("SendRef " + std::to_string(flag) + " " + id + " " + key);
}

void FakeItemWorker::SendRef2(int32_t flag, const std::string& id, const std::string& key) {
  Add("SendRef2 " + std::to_string(flag) + " " + id + " " + key);
}

void FakeItemWorker::GetTimeWindow(CMsgItem* item) {
  // Add locks mutex_ itself and the mutex is not recursive, so the call has to be recorded before
  // the lock below is taken.
  Add("GetTimeWindow");
  std::lock_guard<std::mutex> lock(mutex_);
  // The caller (Subscribe) holds the item's writer section, as with the real worker.
  if (window_known_) item->SetTimeWindow(window_start_, window_end_);
}

int32_t FakeItemWorker::QueuePull(CMsgItem*, int32_t kind, int32_t first, int32_t count,
                                  int32_t flag) {
  Add("QueuePull " + std::to_string(kind) + " " + std::to_string(first) + " " +
      std::to_string(count) + " " + std::to_string(flag));
  return 1;
}

// Works in three steps: records the request, copies the script into locals under mutex_, then
// applies it to the item with mutex_ released. If the item calls back into this worker while it
// handles the answer, that call can take mutex_ instead of deadlocking.
int32_t FakeItemWorker::PullNow(CMsgReq& request) {
  Add("PullNow " + std::to_string(request.kind) + " " + request.id + " " + request.key + " " +
      std::to_string(request.date) + " " + std::to_string(request.version) + " " +
      std::to_string(request.first) + " " + std::to_string(request.count) + " " +
      std::to_string(request.flag));
  CMsgItem* item = nullptr;
  int32_t result = 0;
  int32_t start = 0;
  int32_t end = 0;
  bool window = false;
  std::optional<PullAnswer> answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pull_now_count_;
    item = item_;
    result = pull_result_;
    window = window_known_;
    start = window_start_;
    end = window_end_;
    // Only a records pull takes an answer from the queue. It is taken before the result is looked
    // at, so a pull scripted to fail uses up an answer as well.
    if (request.kind == kPullRecords && !answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  // A failed pull leaves the item untouched, and a pending unbind stays set for a later pull that
  // succeeds.
  if (result == 0 || item == nullptr) return result;
  bool unbind = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping with false reads and resets the flag in one step, so one UnbindOnNextPull unbinds
    // on one pull only.
    std::swap(unbind, unbind_);
  }
  // Done before the window or answer is applied, so the item receives them with its worker already
  // gone.
  if (unbind) item->SetWorker(nullptr);
  if (request.kind == kPullTimeWindow && window) {
    WriteSection write(item->guard());
    item->SetTimeWindow(start, end);
  }
  if (answer) {
    // The reader is given a pointer into answer->block, so `answer` has to live until ProcFull
    // returns.
    FieldReader reader;
    reader.Attach(reinterpret_cast<const uint8_t*>(answer->block.data()), answer->block.size());
    WriteSection write(item->guard());
    item->ProcFull(answer->date, answer->version, answer->first, answer->count,
                   answer->next_pull_seconds, reader, request.flag);
  }
  return result;
}

int32_t FakeItemWorker::IsConnecting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connecting_ ? 1 : 0;
}

void FakeItemWorker::SetItem(CMsgItem* item) {
  std::lock_guard<std::mutex> lock(mutex_);
  item_ = item;
}

void FakeItemWorker::SetConnecting(bool connecting) {
  std::lock_guard<std::mutex> lock(mutex_);
  connecting_ = connecting;
}

void FakeItemWorker::SetPullResult(int32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  pull_result_ = result;
}

void FakeItemWorker::SetWindow(int32_t start, int32_t end) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_start_ = start;
  window_end_ = end;
  // Tells a window of 0 to 0 from none set. Nothing resets it, so later calls keep applying the
  // latest window.
  window_known_ = true;
}

void FakeItemWorker::UnbindOnNextPull() {
  std::lock_guard<std::mutex> lock(mutex_);
  unbind_ = true;
}

void FakeItemWorker::QueueAnswer(PullAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<std::string> FakeItemWorker::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeItemWorker::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> calls;
  // Empties the log but leaves pull_now_count_ alone, so PullNowCount still covers pulls already
  // taken.
  calls.swap(calls_);
  return calls;
}

size_t FakeItemWorker::PullNowCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pull_now_count_;
}

// ---- StoreTest ----

StoreTest::StoreTest() {
  proxy_.SetClock(&clock_);
  proxy_.AddNotify(&notify_);
}

// notify_ is declared after proxy_ and so is destroyed first; without this the front end would
// hold a dangling pointer while it is torn down.
StoreTest::~StoreTest() { proxy_.RemoveNotify(&notify_); }

int32_t StoreTest::Tick(CMsgItem& item, int32_t date, int32_t version, int32_t index,
                        std::string_view record, char mark) {
  WriteSection write(item.guard());
  // The length field comes from the record itself, so it agrees with the text. The writer section
  // lasts until the result has been computed.
  return item.ProcTick(
      {date, version, 0, static_cast<int32_t>(record.size()), index, mark, record});
}

int32_t StoreTest::Full(CMsgItem& item, int32_t date, int32_t version, int32_t first, int32_t count,
                        const std::string& block, int32_t notify_flag, int32_t next_pull_seconds) {
  FieldReader reader;
  reader.Attach(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  WriteSection write(item.guard());
  return item.ProcFull(date, version, first, count, next_pull_seconds, reader, notify_flag);
}

int32_t StoreTest::Inst(CMsgItem& item, int32_t date, int32_t version, std::string_view record,
                        int32_t last_mark) {
  WriteSection write(item.guard());
  return item.ProcInst(date, version, static_cast<int32_t>(record.size()), record, last_mark);
}

int32_t StoreTest::Dynamic(CMsgItem& item, const std::string& text, const std::string& frame) {
  WriteSection write(item.guard());
  return item.ProcDynamic(text, frame);
}

int32_t StoreTest::Clear(CMsgItem& item, int32_t kind) {
  WriteSection write(item.guard());
  // The date is fixed to the test day, so this helper cannot clear with any other date.
  return item.ProcClear(kStoreTestDate, kind);
}

void StoreTest::Window(CMsgItem& item, int32_t start, int32_t end) {
  WriteSection write(item.guard());
  item.SetTimeWindow(start, end);
}

void StoreTest::NewDate(CMsgItem& item, int32_t date) {
  WriteSection write(item.guard());
  item.ResetDate(date);
}

void StoreTest::NewDay(CMsgItem& item, int32_t date, int32_t version) {
  WriteSection write(item.guard());
  item.ResetDay(date, version);
}

// Asks for all slots from 1 on and cuts the returned buffer into rows of `width` bytes: with width
// 8, the second record starts at byte 8. `count` is passed by pointer, so the loop uses the value
// the call leaves there.
std::vector<std::string> StoreTest::Records(IMsgItem& item) {
  std::vector<std::string> records;
  uint8_t* buffer = nullptr;
  int32_t width = 0;
  int32_t count = item.GetRecordCount();
  if (item.GetRecords(&buffer, &width, 1, &count) != 1 || count == 0) return records;
  for (int32_t i = 0; i < count; ++i) {
    std::string record(reinterpret_cast<const char*>(buffer) + i * width,
                       static_cast<size_t>(width));
    // Only trailing zeros go; zeros inside a record stay. For an all-zero row find_last_not_of
    // gives npos, and npos + 1 wraps to 0, so the record becomes empty rather than raising an
    // error.
    record.erase(record.find_last_not_of('\0') + 1);
    records.push_back(std::move(record));
  }
  // The buffer handed out by GetRecords belongs to the caller; the records above are copies, so it
  // can go now.
  delete[] buffer;
  return records;
}

int32_t StoreTest::Next(CMsgItem& item) {
  // Held across the return expression, so the index is read while the reader section is still
  // open.
  ReadSection read(item.guard());
  return item.NextIndex();
}

}  // namespace msgproxy::test
