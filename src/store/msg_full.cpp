#include "store/msg_full.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "log/pax_log.h"
#include "log/record_log_line.h"
#include "orders/field_reader.h"
#include "store/msg_req.h"

namespace msgproxy {

namespace {

void PutLe32(uint8_t* p, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

bool InsideWindow(int32_t start, int32_t end, int32_t now) {
  if (start > end) return now >= start || now <= end;  // the window runs over midnight
  return start <= now && now <= end;
}

}  // namespace

CMsgFull::CMsgFull(const std::string& id, const std::string& key, const std::string& item_key,
                   IItemHost* proxy)
    : CMsgItem(id, key, item_key, proxy, 0) {}

CMsgFull::~CMsgFull() = default;

int32_t CMsgFull::ProcTick(const PushedRecord& pushed) {
  const int32_t date = pushed.date, version = pushed.version, index = pushed.index;
  const std::string_view record = pushed.record;
  if (date < 1 || version < 0 || index < 1) return 0;
  if (date != date_) {
    ResetDate(date);
    if (worker_) worker_->QueuePull(this, kPullRecords, NextIndex(), 0, 1);
    return 1;
  }
  bool reloading = false;
  if (version != version_) {
    if (worker_) worker_->QueuePull(this, kPullRecords, NextIndex(), 0, 1);
    reloading = true;
  }
  const size_t slot = static_cast<size_t>(index) - 1;
  if (slot < records_.size()) {
    // A record the item holds already (pushed again, or pulled before its frame was handled)
    // changes nothing: cutting the series there would drop the records after it, and the
    // host was told of it once.
    if (!records_.IsEmptySlot(slot) && records_.at(slot) == record) return 1;
    records_.Truncate(slot);
  } else {
    records_.GrowTo(slot);
  }
  record_width_ = pushed.width;
  last_index_ = index;
  records_.Append(record);
  if (!reloading && worker_ && worker_->IsConnecting()) {
    int32_t count = 0;
    int32_t gap = FindGap(&count);
    if (gap > 0) worker_->QueuePull(this, kPullRecords, gap, count, 1);
  }
  if (pushed.mark == '1') return 1;
  proxy_->NotifyRecord(id_, key_, last_index_);
  if (LogInfoEnabled()) LogStoredRecord(id_, key_, last_index_, record);
  return 1;
}

int32_t CMsgFull::ProcFull(int32_t date, int32_t version, int32_t first, int32_t count,
                           int32_t next_pull_seconds, FieldReader& reader, int32_t notify_flag) {
  if (date < 1 || version < 0 || first < 1 || count < 0) return 0;
  const bool new_date = date != date_;
  const bool new_version = new_date || version != version_;
  // A block that would start past the item's end declares a gap that no pushed index did: it
  // changes nothing. (A new date or version starts the series again from index 1.)
  if (!new_version && static_cast<size_t>(first) - 1 > records_.size()) {
    LogError("ProcFull Error ID=%s Key=%s: first index %d lies past the %zu records held",
             id_.c_str(), key_.c_str(), first, records_.size());
    return 0;
  }
  // The records the block carries whole: the item takes those and never the count declared.
  struct Carried {
    std::string_view text;  // up to its first NUL
    int32_t length;         // as declared: the width it takes
  };
  std::vector<Carried> block;
  block.reserve(std::min(static_cast<size_t>(count), reader.remaining() / 12 + 1));
  const char* cut = nullptr;
  while (block.size() < static_cast<size_t>(count)) {
    int32_t length = 0;
    if (reader.ReadBytes(8).size() != 8 || !reader.ReadDigits(4, &length)) {
      cut = reader.remaining() == 0 ? "the block ends" : "a record has no length";
      break;
    }
    std::string_view record = reader.ReadBytes(static_cast<size_t>(length));
    if (record.size() != static_cast<size_t>(length)) {
      cut = "a record is cut short";
      break;
    }
    // A record ends at its first NUL, as any text field does; the next one starts after its
    // whole length.
    block.push_back({record.substr(0, record.find('\0')), length});
  }
  if (cut != nullptr) {
    LogError("ProcFull Error ID=%s Key=%s: %d records declared from index %d, %zu carried (%s)",
             id_.c_str(), key_.c_str(), count, first, block.size(), cut);
  }

  loaded_ = 1;
  size_t start = static_cast<size_t>(first) - 1;
  if (new_date) ResetDate(date);
  if (new_version) {
    version_ = version;
    start = 0;
  }
  const size_t end = start + block.size();
  // A block of a new version is that version's series from index 1: slots beyond it hold
  // records of the old version, which must not pass for records of the new one.
  if (new_version && records_.size() > end) records_.Truncate(end);
  records_.GrowTo(end);
  // The runs of slots written, as (1-based first index, count): the host is told of those
  // only, not of slots of the block that held their records already.
  std::vector<std::pair<int32_t, int32_t>> runs;
  int32_t width = 0;  // the last length above 0 read
  for (size_t i = start; i < end; ++i) {
    const std::string_view record = block[i - start].text;
    if (block[i - start].length > 0) width = block[i - start].length;
    if (!new_version && !records_.IsEmptySlot(i)) continue;
    records_.Assign(i, record);
    const int32_t index = static_cast<int32_t>(i) + 1;
    if (!runs.empty() && runs.back().first + runs.back().second == index) {
      ++runs.back().second;
    } else {
      runs.emplace_back(index, 1);
    }
  }
  // An empty record (or a block that ends early) leaves the width as it was: a width of 0
  // would make every stored record unreadable.
  if (width > 0) record_width_ = width;
  last_index_ = static_cast<int32_t>(records_.size());
  next_pull_time_ = proxy_->clock().Now() + next_pull_seconds;
  if (worker_ && worker_->IsConnecting()) {
    int32_t gap_count = 0;
    int32_t gap = FindGap(&gap_count);
    if (gap > 0 && static_cast<size_t>(gap) != start + 1) {
      worker_->QueuePull(this, kPullRecords, gap, gap_count, 1);
    }
  }
  if (new_date) {
    if (last_index_ > 0) proxy_->NotifyRecords(id_, key_, 1, last_index_);
  } else if (new_version) {
    proxy_->NotifyVersion(id_, key_, version_);
    if (last_index_ > 0) proxy_->NotifyRecords(id_, key_, 1, last_index_);
  } else {
    for (const auto& [from, n] : runs) {
      if (notify_flag) {
        proxy_->NotifyRecords(id_, key_, from, n);
      } else {
        for (int32_t i = 0; i < n; ++i) proxy_->NotifyRecord(id_, key_, from + i);
      }
    }
  }
  return cut == nullptr ? 1 : 0;
}

int32_t CMsgFull::QueryRecords(int32_t date, int32_t version, int32_t known_count, uint8_t** block,
                               int32_t* size) {
  if (block == nullptr || size == nullptr) return 1;
  // The pulls run outside the item's sections (they route their answers into it as a writer),
  // on a lease of the worker.
  std::shared_ptr<IItemWorker> worker;
  std::optional<CMsgReq> request;
  {
    ReadSection read(guard_);
    worker = worker_lease_.lock();
    if (worker == nullptr) return 1;
    if (window_start_ <= 0 && window_end_ <= 0) {
      request.emplace(kPullTimeWindow, id_, key_, date_, version_, 0, 0, 0);
    }
  }
  if (request && !worker->PullNow(*request)) return 1;
  request.reset();
  {
    ReadSection read(guard_);
    worker = worker_lease_.lock();  // the first pull may have taken long: unbound by now?
    if (worker == nullptr) return 1;
    if (!loaded_) request.emplace(kPullRecords, id_, key_, date_, version_, NextIndex(), 0, 1);
  }
  if (request && !worker->PullNow(*request)) return 1;

  ReadSection read(guard_);
  const size_t slots = records_.size();
  size_t from = 0;
  char mark = '1';
  // A negative known count cannot continue any series: the host gets everything.
  if (date == date_ && version == version_ && known_count >= 0 &&
      slots >= static_cast<size_t>(known_count)) {
    from = static_cast<size_t>(known_count);
    mark = '0';
  }
  const size_t n = slots - from;
  const size_t width = record_width_ > 0 ? static_cast<size_t>(record_width_) : 0;
  const size_t total = kMsgSnapshotHeaderSize + width * n;
  if (total > static_cast<size_t>(INT32_MAX)) return 1;
  // One allocation, written once: the header is zeroed, then each record slot gets its bytes
  // and zeros after them (no second pass over a cleared block).
  uint8_t* out = new (std::nothrow) uint8_t[total];
  if (out == nullptr) {
    *block = nullptr;
    *size = 0;
    return 1;
  }
  std::memset(out, 0, kMsgSnapshotHeaderSize);
  std::memcpy(out, id_.data(), std::min(id_.size(), kItemIdLength));
  PutLe32(out + 12, date_);
  PutLe32(out + 16, version_);
  PutLe32(out + 20, window_start_);
  PutLe32(out + 24, window_end_);
  out[28] = static_cast<uint8_t>(mark);
  PutLe32(out + 29, static_cast<int32_t>(width));  // the width the records below take
  PutLe32(out + 33, static_cast<int32_t>(slots));
  PutLe32(out + 37, static_cast<int32_t>(n));
  uint8_t* p = out + kMsgSnapshotHeaderSize;
  for (size_t i = 0; i < n && width > 0; ++i, p += width) {
    std::string_view record = records_.at(from + i);
    // An empty text may have no storage: its slot is all zeros.
    const size_t copied = record.empty() ? 0 : std::min(record.size(), width);
    if (copied > 0) std::memcpy(p, record.data(), copied);
    if (copied < width) std::memset(p + copied, 0, width - copied);
  }
  *block = out;
  *size = static_cast<int32_t>(total);
  return 0;
}

void CMsgFull::CheckPull() {
  std::shared_ptr<IItemWorker> worker;  // a lease for the pull, taken outside the sections
  std::optional<CMsgReq> request;
  {
    ReadSection read(guard_);
    if (worker_ == nullptr) return;
    if (window_start_ <= 0 && window_end_ <= 0) {
      request.emplace(kPullTimeWindow, id_, key_, date_, version_, 0, 0, 0);
    } else {
      const int64_t now = proxy_->clock().Now();
      if (InsideWindow(window_start_, window_end_, LocalHourMinute(now)) && now > next_pull_time_) {
        request.emplace(kPullRecords, id_, key_, date_, version_, NextIndex(), 0, 0);
      }
    }
  }
  if (!request) return;
  {
    ReadSection read(guard_);
    worker = worker_lease_.lock();
    if (worker == nullptr) return;  // unbound meanwhile
  }
  worker->PullNow(*request);
}

int32_t CMsgFull::FindGap(int32_t* count) const {
  if (last_index_ <= 0 || records_.EmptySlots() == 0) return 0;
  const size_t last = std::min(static_cast<size_t>(last_index_), records_.size());
  size_t first = 0;  // 1-based start of the open run; 0 = none
  for (size_t i = 1; i <= last; ++i) {
    const bool empty = records_.IsEmptySlot(i - 1);
    if (empty && first == 0) {
      first = i;
    } else if (!empty && first != 0) {
      if (count) *count = static_cast<int32_t>(i - first);
      return static_cast<int32_t>(first);
    }
  }
  if (first == 0) return 0;
  if (count) *count = last_index_ - static_cast<int32_t>(first) + 1;
  return static_cast<int32_t>(first);
}

void CMsgFull::SetDeadListPos(std::optional<DeadList::iterator> position) {
  WriteSection write(guard_);
  dead_list_pos_ = position;
}

std::optional<DeadList::iterator> CMsgFull::GetDeadListPos() {
  ReadSection read(guard_);
  return dead_list_pos_;
}

}  // namespace msgproxy
