/*
 * Implements what all items share: copying records out for the host, restarting the series and
 * tying the item to a worker. Host and subscription calls open their own section on guard_, while
 * the series changes run inside one the caller holds. Subscribe needs a worker bound by SetWorker
 * first, and the Unsubscribe that brings the count to zero drops that binding. NextIndex tells a
 * records pull where to resume.
 */
#include "store/msg_item.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace msgproxy {

CMsgItem::CMsgItem(const std::string& id, const std::string& key, const std::string& item_key,
                   IItemHost* proxy, int32_t mode)
    : proxy_(proxy),
      id_(id.substr(0, kItemIdLength)),
      key_(key.substr(0, kItemKeyLength)),
      item_key_(item_key),
      mode_(mode) {
  date_ = LocalDate(proxy_->clock().Now());
  if (date_ < 0) throw std::runtime_error("the local date cannot be read");
}

CMsgItem::~CMsgItem() = default;

// ---- IMsgItem ----

int32_t CMsgItem::AddHostRef() {
  WriteSection write(guard_);
  ++host_use_count_;
  return 1;
}

int32_t CMsgItem::ReleaseHostRef() {
  WriteSection write(guard_);
  // The count stops at zero, so a surplus release does no harm to later ones; reaching zero frees
  // nothing here.
  if (host_use_count_ > 0) --host_use_count_;
  return 1;
}

int32_t CMsgItem::GetRecordCount() {
  ReadSection read(guard_);
  return static_cast<int32_t>(records_.size());
}

int32_t CMsgItem::GetVersion() {
  ReadSection read(guard_);
  return version_;
}

int32_t CMsgItem::GetHeader(MsgItemHeader* header) {
  if (header == nullptr) return 0;
  ReadSection read(guard_);
  std::memset(header->id, 0, sizeof(header->id));
  std::memcpy(header->id, id_.data(), std::min(id_.size(), sizeof(header->id)));
  header->date = date_;
  header->version = version_;
  header->window_start = window_start_;
  header->window_end = window_end_;
  return 1;
}

int32_t CMsgItem::GetRecords(uint8_t** buffer, int32_t* width, int32_t first, int32_t* count) {
  if (width == nullptr || count == nullptr) return 0;
  ReadSection read(guard_);
  if (record_width_ < 1 || last_index_ < 1 || first < 1 || *count < 1) {
    *width = 0;
    *count = 0;
    return 1;
  }
  // The sum is done in 64 bits so that a huge count cannot overflow. With last_index_ 12, first 8
  // and a count of 10, the end would be 17, so n becomes 5; with first 15 it becomes -2 and the
  // answer is an empty success.
  int64_t n = *count;
  if (int64_t{first} - 1 + n > last_index_) n = int64_t{last_index_} - first + 1;
  if (n < 1) {
    *width = 0;
    *count = 0;
    return 1;
  }
  if (static_cast<size_t>(first - 1 + n) > records_.size()) {
    // The last index ran ahead of the slots: nothing partial is ever handed out.
    *width = 0;
    *count = 0;
    return 0;
  }
  const size_t w = static_cast<size_t>(record_width_);
  // The trailing () zeroes the block, so short records are padded with zeros and gaps read as
  // zeros; records longer than the width are cut.
  uint8_t* out = new (std::nothrow) uint8_t[w * static_cast<size_t>(n)]();
  if (out == nullptr) {
    *width = 0;
    *count = 0;
    return 0;
  }
  for (int64_t i = 0; i < n; ++i) {
    std::string_view record = records_.at(static_cast<size_t>(first - 1 + i));
    if (record.empty()) continue;  // a gap stays zero; its text may have no storage
    std::memcpy(out + w * static_cast<size_t>(i), record.data(), std::min(record.size(), w));
  }
  // The caller takes ownership of the array and must release it with delete[]. Passing a null
  // buffer asks for the width and count only.
  if (buffer)
    *buffer = out;
  else
    delete[] out;
  *width = record_width_;
  *count = static_cast<int32_t>(n);
  return 1;
}

int32_t CMsgItem::GetID(std::string& id) {
  id = id_;
  return 1;
}

int32_t CMsgItem::GetKey(std::string& key) {
  key = key_;
  return 1;
}

// ---- series changes (the caller holds the writer section) ----

void CMsgItem::DropRecords() {
  // Clear also raises the store's generation, which tells CMsgInst to rebuild its index. Date,
  // version and record width stay as they are.
  records_.Clear();
  last_index_ = 0;
}

int32_t CMsgItem::ResetDay(int32_t date, int32_t version) {
  date_ = date;
  version_ = version;
  DropRecords();
  proxy_->NotifyNewDate(id_, key_, date_);
  return 1;
}

// Unlike ResetDay, this keeps the version.
int32_t CMsgItem::ResetDate(int32_t date) {
  date_ = date;
  DropRecords();
  proxy_->NotifyNewDate(id_, key_, date_);
  return 1;
}

int32_t CMsgItem::ProcTick(const PushedRecord&) { return 1; }

int32_t CMsgItem::ProcFull(int32_t, int32_t, int32_t, int32_t, int32_t, FieldReader&, int32_t) {
  return 1;
}

int32_t CMsgItem::SetTimeWindow(int32_t start, int32_t end) {
  window_start_ = start;
  window_end_ = end;
  return 1;
}

int32_t CMsgItem::ProcInst(int32_t, int32_t, int32_t, std::string_view, int32_t) { return 1; }

int32_t CMsgItem::ProcDynamic(const std::string&, const std::string&) { return 1; }

int32_t CMsgItem::ProcClear(int32_t, int32_t kind) {
  // A higher kind leaves the records alone and sends no status, yet still returns 1.
  if (kind > 9) return 1;
  DropRecords();
  proxy_->NotifyStatus(id_, key_, kMsgStatusCleared, kind);
  return 1;
}

// ---- binding and subscriptions ----

int32_t CMsgItem::SetWorker(const std::shared_ptr<IItemWorker>& worker) {
  WriteSection write(guard_);
  worker_ = worker.get();
  worker_lease_ = worker;
  return 1;
}

void CMsgItem::UnbindFrom(const IItemWorker* worker) {
  // Waiting for the writer section means no reader is still using the worker when this returns.
  WriteSection write(guard_);
  if (worker_ != worker) return;
  worker_ = nullptr;
  worker_lease_.reset();
}

IItemWorker* CMsgItem::GetWorker() {
  ReadSection read(guard_);
  return worker_;
}

int32_t CMsgItem::IsSameID(std::string_view id) const {
  return id.substr(0, kItemIdLength) == id_ ? 1 : 0;
}

int32_t CMsgItem::SubCountAbove(int32_t n) {
  ReadSection read(guard_);
  return sub_count_ > n ? 1 : 0;
}

int32_t CMsgItem::HostUseCount() {
  ReadSection read(guard_);
  return host_use_count_;
}

void CMsgItem::SendSubscription(int32_t flag) {
  if (mode_ == 2) {
    worker_->SendRef2(flag, id_, key_);
  } else {
    worker_->SendRef(flag, id_, key_);
  }
}

int32_t CMsgItem::Subscribe(bool time_window) {
  WriteSection write(guard_);
  if (worker_ == nullptr) return 0;
  if (mode_ == 0 && time_window) worker_->GetTimeWindow(this);
  // Kept because sub_count_ has changed by the time the first subscription is told from later ones
  // below.
  const int32_t before = sub_count_;
  if (sub_count_ == 0) {
    worker_->AddItem(this);
    SendSubscription(1);
    // Together with the increment below, the first call takes the count from 0 to 2 and a second
    // call to 3. One Unsubscribe after a single Subscribe therefore leaves 1, and the worker stays
    // bound.
    ++sub_count_;
  }
  ++sub_count_;
  if (mode_ == 0 && before == 0) worker_->QueuePull(this, 1, NextIndex(), 0, 1);
  return 1;
}

int32_t CMsgItem::Unsubscribe() {
  WriteSection write(guard_);
  const int32_t before = sub_count_;
  if (sub_count_ > 0) --sub_count_;
  // An item that is bound but was never subscribed is released here too. The worker pointer is
  // cleared last because both calls before it still go through it.
  if ((before == 0 || sub_count_ == 0) && worker_ != nullptr) {
    SendSubscription(0);
    worker_->RemoveItem(this);
    worker_ = nullptr;
    worker_lease_.reset();
  }
  return 1;
}

// Lowers the count without telling the worker; even at zero the binding remains.
void CMsgItem::DecSubCount() {
  WriteSection write(guard_);
  if (sub_count_ > 0) --sub_count_;
}

void CMsgItem::Resubscribe() {
  WriteSection write(guard_);
  if (sub_count_ < 1 || worker_ == nullptr) return;
  switch (mode_) {
    case 0:
      SendSubscription(1);
      worker_->QueuePull(this, 1, NextIndex(), 0, 0);
      break;
    case 1:
    case 2:
      SendSubscription(1);
      // With the store emptied, records the server sends again count as new instead of being
      // dropped as repeats.
      DropRecords();
      break;
    default:
      break;
  }
}

// With slots 1 to 5 filled the result is 6; if slot 3 is empty it is 3. The count of empty slots
// spares the scan when there is no gap.
int32_t CMsgItem::NextIndex() const {
  if (records_.empty()) return 0;
  if (records_.EmptySlots() == 0) return last_index_ + 1;
  for (size_t i = 0; i < records_.size(); ++i) {
    if (records_.IsEmptySlot(i)) return static_cast<int32_t>(i + 1);
  }
  return last_index_ + 1;
}

int32_t CMsgItem::ClearRecords() {
  WriteSection write(guard_);
  DropRecords();
  loaded_ = 0;
  return 1;
}

void CMsgItem::CatchUp() {
  // A reader section is enough, since the item's own fields are only read.
  ReadSection read(guard_);
  if (mode_ == 0 && sub_count_ >= 1 && worker_ != nullptr) {
    worker_->QueuePull(this, 1, NextIndex(), 0, 0);
  }
}

int32_t CMsgItem::RequestUpdate() {
  ReadSection read(guard_);
  // Neither the mode nor the subscription count is checked, and an unbound item still returns 1.
  if (worker_ != nullptr) worker_->QueuePull(this, 1, NextIndex(), 0, 1);
  return 1;
}

}  // namespace msgproxy
