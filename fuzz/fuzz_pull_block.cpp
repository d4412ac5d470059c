// Feeds arbitrary bytes as a pulled record block into a full item (CMsgFull::ProcFull), after a
// few pushed records, then reads the item back as the host does. Checks that nothing crashes
// or reads outside its buffers, that the item never grows past the whole records the block
// carries (whatever count and first index it declares), that the slots and the last index
// agree, that FindGap and NextIndex agree, that GetRecords never hands out more than asked, and
// that a snapshot is exactly 41 + width x n bytes with a header that matches the item.
//
// Input: 16 parameter bytes (missing ones read as 0), then the block.
//   0      flags: bit 0 a new date, bit 1 a new version, bit 2 the notify flag, bit 3 a second
//          block, bit 4 the worker is connecting, bit 5 first index and count as given (up to
//          2^31 - 1: answers that declare far more than they carry), else small
//   1-4    first index - 1 (little-endian; small: mod 600)
//   5-8    record count (small: mod 5000)
//   9      records pushed before (mod 8)  10-11 GetRecords first (mod 6000)
//   12     GetRecords count (mod 80)      13-14 the host's known count (signed 16 bits)
//   15     split point of the second block (the second block is the tail of the first)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "msgproxy/msgproxy.h"
#include "orders/field_reader.h"
#include "proxy/proxy.h"
#include "runtime/reader_count_guard.h"
#include "runtime/clock.h"
#include "store/item_worker.h"
#include "store/msg_full.h"

namespace {

using msgproxy::CMsgFull;
using msgproxy::CMsgItem;
using msgproxy::CMsgReq;
using msgproxy::ReadSection;
using msgproxy::WriteSection;

constexpr int32_t kDate = 20240315;
constexpr int64_t kNow = 1710504000;  // 2024-03-15 12:00 UTC
constexpr size_t kSnapshotLimit = 4 << 20;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Reads every byte of a buffer handed out, so that the sanitizer sees any overrun.
void Touch(const uint8_t* bytes, size_t n) {
  static volatile uint8_t sink;
  for (size_t i = 0; i < n; ++i) sink = sink ^ bytes[i];
}

// Answers every call; a pull succeeds without routing anything.
class QuietWorker final : public msgproxy::IItemWorker {
 public:
  int32_t AddItem(CMsgItem*) override { return 1; }
  void RemoveItem(CMsgItem*) override {}
  void SendRef(int32_t, const std::string&, const std::string&) override {}
  void SendRef2(int32_t, const std::string&, const std::string&) override {}
  void GetTimeWindow(CMsgItem*) override {}
  int32_t QueuePull(CMsgItem*, int32_t, int32_t first, int32_t count, int32_t) override {
    Check(first >= 1 && count >= 0);
    return 1;
  }
  int32_t PullNow(CMsgReq&) override { return 1; }
  int32_t IsConnecting() override { return connecting; }

  int32_t connecting = 0;
};

struct Params {
  const uint8_t* data;
  size_t size;
  uint32_t Byte(size_t i) const { return i < size ? data[i] : 0; }
  uint32_t Word(size_t i) const { return Byte(i) | Byte(i + 1) << 8; }
  uint32_t Long(size_t i) const { return Word(i) | Word(i + 2) << 16; }
};

msgproxy::CProxy& Proxy() {
  static msgproxy::ManualClock clock(kNow);
  static msgproxy::CProxy* proxy = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    auto* p = new msgproxy::CProxy();  // lives for the process
    p->SetClock(&clock);
    return p;
  }();
  return *proxy;
}

void Feed(CMsgFull& item, int32_t date, int32_t version, int32_t first, int32_t count,
          int32_t notify, const uint8_t* block, size_t length) {
  msgproxy::FieldReader reader;
  reader.Attach(block, length);
  WriteSection write(item.guard());
  const int32_t slots_before = item.GetRecordCount();
  const int32_t result = item.ProcFull(date, version, first, count, 30, reader, notify);
  Check(result == 0 || result == 1);
  Check(reader.position() <= length);
  // A whole record takes at least 12 bytes: the item grows by no more than that.
  const int64_t carried = static_cast<int64_t>(length / 12);
  Check(item.GetRecordCount() <= slots_before + carried);
}

void CheckSlots(CMsgFull& item) {
  ReadSection read(item.guard());
  const int32_t slots = item.GetRecordCount();
  Check(item.last_index() == slots);
  int32_t gap_count = 0;
  const int32_t gap = item.FindGap(&gap_count);
  const int32_t next = item.NextIndex();
  if (slots == 0) {
    Check(gap == 0 && next == 0);
  } else if (gap == 0) {
    Check(next == slots + 1);
  } else {
    Check(next == gap && gap_count >= 1 && gap + gap_count - 1 <= slots);
  }
}

void CheckRecords(CMsgFull& item, int32_t first, int32_t asked) {
  uint8_t* buffer = nullptr;
  int32_t width = 0;
  int32_t count = asked;
  Check(item.GetRecords(&buffer, &width, first, &count) == 1);
  Check(count >= 0 && count <= (asked > 0 ? asked : 0));
  if (count == 0) {
    Check(buffer == nullptr && width == 0);
    return;
  }
  Check(buffer != nullptr && width >= 1 && first + count - 1 <= item.GetRecordCount());
  Touch(buffer, static_cast<size_t>(width) * count);
  delete[] buffer;
}

// Whether handing out every record would make a large buffer (a wide record over thousands
// of slots): such runs ask for less, to keep the fuzzer fast.
bool Large(CMsgFull& item) {
  const int32_t width = item.record_width() > 0 ? item.record_width() : 0;
  return static_cast<size_t>(width) * item.GetRecordCount() > kSnapshotLimit;
}

void CheckSnapshot(CMsgFull& item, int32_t date, int32_t version, int32_t known) {
  const int32_t slots = item.GetRecordCount();
  const int32_t width = item.record_width() > 0 ? item.record_width() : 0;
  if (Large(item)) {
    if (date != item.date() || version != item.GetVersion()) return;
    known = slots;  // nothing new: the header alone
  }
  uint8_t* block = nullptr;
  int32_t size = 0;
  Check(item.QueryRecords(date, version, known, &block, &size) == 0);
  Check(block != nullptr && size >= static_cast<int32_t>(kMsgSnapshotHeaderSize));
  MsgSnapshotHeader header;
  std::memcpy(&header, block, sizeof(header));
  Check(header.zero == 0 && header.date == item.date() && header.version == item.GetVersion());
  Check(header.record_slots == slots && header.record_width == width);
  Check(header.mark == '0' || header.mark == '1');
  const int32_t n = header.record_count_in_block;
  Check(n == (header.mark == '0' ? slots - known : slots));
  Check(static_cast<int64_t>(size) == 41 + int64_t{width} * n);
  Touch(block, static_cast<size_t>(size));
  delete[] block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Params p{data, size};
  const size_t head = 16;
  const uint8_t* block = size > head ? data + head : data;
  const size_t length = size > head ? size - head : 0;
  const uint32_t flags = p.Byte(0);

  QuietWorker worker;
  worker.connecting = flags & 16 ? 1 : 0;
  CMsgFull item("ID1", "K1", "ID1_K1", &Proxy());
  const std::shared_ptr<msgproxy::IItemWorker> lease(&worker, [](msgproxy::IItemWorker*) {});
  item.SetWorker(lease);
  {
    WriteSection write(item.guard());
    item.SetTimeWindow(900, 1530);  // known: the snapshot pulls no window
    for (uint32_t i = 1; i <= p.Byte(9) % 8; ++i) {
      item.ProcTick({kDate, 0, 0, 3, static_cast<int32_t>(i * 2), '1', "abc"});
    }
  }
  const int32_t date = flags & 1 ? kDate + 1 : kDate;
  const int32_t version = flags & 2 ? 1 : 0;
  const bool raw = (flags & 32) != 0;
  const int32_t first = static_cast<int32_t>(raw ? p.Long(1) % INT32_MAX : p.Long(1) % 600) + 1;
  const int32_t count = static_cast<int32_t>(raw ? p.Long(5) & INT32_MAX : p.Long(5) % 5000);
  Feed(item, date, version, first, count, flags & 4 ? 1 : 0, block, length);
  CheckSlots(item);
  if (flags & 8) {
    const size_t split = length == 0 ? 0 : p.Byte(15) % length;
    Feed(item, date, version, count / 2 + 1, count / 3, 0, block + split, length - split);
    CheckSlots(item);
  }
  CheckRecords(item, static_cast<int32_t>(p.Word(10) % 6000),
               static_cast<int32_t>(p.Byte(12) % 80));
  CheckRecords(item, 1, Large(item) ? 80 : item.GetRecordCount());
  const int32_t known = static_cast<int16_t>(p.Word(13));
  CheckSnapshot(item, date, version, known);
  CheckSnapshot(item, date, version + 1, 0);
  item.SetWorker(nullptr);
  return 0;
}
