/*
 * Holds the front end's connection records, workers, items and notification sinks, and passes
 * events on to the sinks. Init creates the dispatcher and the order task manager; Fini takes down
 * the records, the workers, the items and then those two, in that order. A notification raised
 * while its thread is changing an item is queued on that item and sent by SendItemNotices, while
 * others go to the sinks at once on the calling thread. The state is split over several locks, and
 * where lifecycle_lock_ is needed it is taken before the others.
 */
#include "proxy/proxy.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "crypto/shared_settings.h"
#include "log/pax_log.h"
#include "orders/order_task_mgr.h"
#include "worker/item_change.h"
#include "worker/msg_worker.h"

namespace msgproxy {

// Joins host and port with an underscore: host "push" and port 8100 give "push_8100". The buffer
// of 16 holds the longest 32-bit number, 11 characters with its sign, and the closing NUL.
std::string WorkerKey(const std::string& push_host, int32_t push_port) {
  char port[16];
  std::snprintf(port, sizeof(port), "%d", push_port);
  return push_host + "_" + port;
}

// The options exist from construction on, so CheckSharedSettings can use worker_options_ without a
// null check.
CProxy::CProxy() : clock_(&SystemClock()), worker_options_(std::make_unique<WorkerOptions>()) {}

CProxy::~CProxy() = default;

// ---- lifecycle ----

int32_t CProxy::Init(const std::string& log_dir) {
  MutexLock lock(lifecycle_lock_);
  try {
    dispatcher_ = std::make_unique<MsgDispatcher>(this);
    order_task_mgr_ = std::make_unique<COrderTaskMgr>(this);
    CPaxLog::Instance().storage(log_dir, "Pax", "MsgZuvo", true, false);
    LogInfo("MsgZuvo Init %zx", reinterpret_cast<uintptr_t>(this));
    CheckSharedSettings();
    return 1;
  } catch (...) {
    return 0;
  }
}

// Only reports: settings that cannot be used are logged and Init still returns 1. An exception
// thrown by the loader does end in Init's catch, which returns 0.
void CProxy::CheckSharedSettings() {
  SharedSettings settings;
  std::string problems;
  std::function<bool(SharedSettings*, std::string*)> load;
  {
    MutexLock lock(workers_lock_);  // SetWorkerOptions may change them on another thread
    // The function is copied so that it runs after workers_lock_ is released; a slow loader then
    // holds up nobody who needs that lock.
    load = worker_options_->load_settings;
  }
  const bool usable = load ? load(&settings, &problems) : LoadSharedSettings(&settings, &problems);
  if (usable) return;
  // Said once here, and again by each login that needs them.
  LogError("Shared settings unusable: %s; logins of version 101 will fail (front end %zx)",
           problems.c_str(), reinterpret_cast<uintptr_t>(this));
}

// Holds lifecycle_lock_ to the end, so Init and SetClientTag wait until everything is down. The
// sinks and client tags are left as they are.
void CProxy::Fini() {
  MutexLock lock(lifecycle_lock_);
  {
    MutexLock records(records_lock_);
    records_.clear();
  }
  {
    // The workers leave the map first and are destroyed outside the workers lock, which their
    // threads (and the sinks on them) may still need until they have stopped.
    MutexLock connect(connect_lock_);
    std::vector<std::shared_ptr<CMsgWorker>> workers;
    {
      MutexLock lock(workers_lock_);
      // Moving the pointers out leaves empty ones in the map, so the clear below destroys no
      // worker while workers_lock_ is held.
      for (auto& [key, worker] : workers_) workers.push_back(std::move(worker));
      workers_.clear();
    }
    for (std::shared_ptr<CMsgWorker>& worker : workers) RetireWorker(std::move(worker), false);
  }
  {
    WriteSection write(items_guard_);
    dead_list_.clear();
  }
  {
    // Nothing else runs inside the front end now (the host's promise), so the items are
    // destroyed outside the guard: their destructors take their own guards.
    StringMap<std::unique_ptr<CMsgItem>> items;
    {
      WriteSection write(items_guard_);
      // The swap only exchanges the maps' contents, so the guard is held briefly and the
      // destructors run after it is released.
      items.swap(items_);
    }
    items.clear();
  }
  // Null when Init has not got this far or Fini has already run; the check lets Fini be called
  // again.
  if (order_task_mgr_) {
    order_task_mgr_->Stop();
    order_task_mgr_.reset();
  }
  dispatcher_.reset();
  LogInfo("MsgZuvo Fini %zx", reinterpret_cast<uintptr_t>(this));
}

void CProxy::SetClientTag(const std::string& tag) {
  MutexLock lock(lifecycle_lock_);
  MutexLock tags(tags_lock_);
  client_tag_ = tag;
}

void CProxy::SetTimeOffset(int32_t seconds) { time_offset_ = seconds; }

void CProxy::SetClientTag2(const std::string& tag) {
  MutexLock tags(tags_lock_);
  client_tag2_ = tag;
}

// The key is written by AddConnectInfo under records_lock_, so it is read under the same lock and
// returned as a copy.
std::string CProxy::GetAccessKey() {
  MutexLock lock(records_lock_);
  return access_key_;
}

std::string CProxy::GetClientTag() {
  MutexLock tags(tags_lock_);
  return client_tag_;
}

std::string CProxy::GetClientTag2() {
  MutexLock tags(tags_lock_);
  return client_tag2_;
}

// ---- connection records ----

int32_t CProxy::AddConnectInfo(const std::string& access_key, const std::string& id,
                               const std::string& push_host, const std::string& pull_address,
                               int32_t push_port) {
  LogInfo("AddConnectInfo ID=%s Push=%s:%d Pull=%s", id.c_str(), push_host.c_str(), push_port,
          pull_address.c_str());
  try {
    MutexLock lock(records_lock_);
    // There is one access key for all records: the latest call replaces it, whichever id it names.
    access_key_ = access_key;
    auto it = records_.find(id);
    if (it != records_.end()) {
      it->second->push_host = push_host;
      it->second->pull_address = pull_address;
      it->second->push_port = push_port;
      // Each add of a known id counts as one more use, and its addresses replace the earlier ones.
      // Two adds bring the count to 2, so the record goes only with the second RemoveConnectInfo.
      it->second->use_count += 1;
    } else {
      // The record is filled before it enters the map, so a failed allocation leaves no
      // half-filled entry behind; the call then returns 0.
      auto record = std::make_unique<ConnectInfo>();
      record->id = id;
      record->push_host = push_host;
      record->push_port = push_port;
      record->pull_address = pull_address;
      record->use_count = 1;
      records_.emplace(id, std::move(record));
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

void CProxy::RemoveConnectInfo(const std::string& id) {
  LogInfo("RemoveConnectInfo ID=%s", id.c_str());
  MutexLock lock(records_lock_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  if (it->second->use_count > 0) it->second->use_count -= 1;
  if (it->second->use_count == 0) records_.erase(it);
}

// Copies the record out under the lock, so the caller's copy stays valid after a removal. With a
// null `record` it only tells whether the id is known.
bool CProxy::FindRecord(const std::string& id, ConnectInfo* record) {
  MutexLock lock(records_lock_);
  auto it = records_.find(id);
  if (it == records_.end()) return false;
  if (record) *record = *it->second;
  return true;
}

// ---- notification sinks ----

int32_t CProxy::AddNotify(IMsgNotify* sink) {
  {
    SpreadWriteSection write(sinks_guard_);
    // The pointer is stored without a check for duplicates: a sink added twice is called twice for
    // each event, and each RemoveNotify takes out one entry.
    sinks_.push_back(sink);
  }
  LogInfo("Add Notify: %zx", reinterpret_cast<uintptr_t>(sink));
  return 1;
}

void CProxy::RemoveNotify(IMsgNotify* sink) {
  {
    SpreadWriteSection write(sinks_guard_);
    auto it = std::find(sinks_.begin(), sinks_.end(), sink);
    if (it != sinks_.end()) sinks_.erase(it);
  }
  LogInfo("Remove Notify: %zx", reinterpret_cast<uintptr_t>(sink));
}

template <typename Call>
void CProxy::ForEachSink(Call&& call) {
  // The sinks are called inside the read section, so a slow sink delays AddNotify and
  // RemoveNotify. An exception from one sink ends the loop, and the sinks after it miss the event.
  SpreadReadSection read(sinks_guard_);
  for (size_t i = 0; i < sinks_.size(); ++i) call(sinks_[i]);
}

// ---- notifications of items, sent after their change ----

namespace {

// Turns a queued notice back into the sink call it stands for. The meaning of a and b depends on
// the kind: for kRecords they are the first index and the count, for kStatus the code and the
// detail.
void SendNotice(IMsgNotify* sink, const ItemNotice& notice) {
  const std::string& id = *notice.id;
  const std::string& key = *notice.key;
  switch (notice.kind) {
    case ItemNotice::kStatus:
      sink->OnMsgStatus(id, key, notice.a, notice.b);
      break;
    case ItemNotice::kNewDate:
      sink->OnMsgNewDate(id, key, notice.a);
      break;
    case ItemNotice::kRecord:
      sink->OnMsgRecord(id, key, notice.a);
      break;
    case ItemNotice::kRecords:
      sink->OnMsgRecords(id, key, notice.a, notice.b);
      break;
    case ItemNotice::kVersion:
      sink->OnMsgVersion(id, key, notice.a);
      break;
    case ItemNotice::kInstRecord:
      sink->OnMsgInstRecord(id, key, notice.text);
      break;
    case ItemNotice::kInstLast:
      sink->OnMsgInstLast(id, key, notice.text);
      break;
    case ItemNotice::kDynamic:
      sink->OnMsgDynamic(id, key, notice.text);
      break;
  }
}

}  // namespace

// Returns false when this thread is not inside an item's change, and the caller then notifies the
// sinks itself. True means the notice now waits in the item's queue and must not be sent again.
bool CProxy::QueueNotice(ItemNotice::Kind kind, const std::string& id, const std::string& key,
                         int32_t a, int32_t b, const std::string* text) {
  ItemChangeScope* scope = ItemChangeScope::Current();
  if (scope == nullptr) return false;
  // The thread holds the writer section of the queue's item (its outermost change).
  scope->queue_item()->guard().AssertWriter();
  // Only the addresses of id and key are kept, so both strings must live until the notice is sent.
  // The text is copied, as the caller's string may be gone by then.
  scope->queue_item()->notices().queued.push_back(
      {kind, &id, &key, a, b, text ? *text : std::string()});
  return true;
}

// Sends the batch already taken, without holding the item's guard, then repeats with whatever was
// queued meanwhile. For example, two notices and three sinks make six calls, the first notice
// reaching all three sinks before the second. If another change queues one notice during those
// calls, Finish returns false and a second round sends it.
void CProxy::SendItemNotices(CMsgItem* item) {
  NoticeSender& sender = item->notice_sender();
  std::vector<ItemNotice>& batch = item->notice_batch().taken;
  for (;;) {
    try {
      SpreadReadSection read(sinks_guard_);
      for (const ItemNotice& notice : batch) {
        for (size_t i = 0; i < sinks_.size(); ++i) SendNotice(sinks_[i], notice);
      }
    } catch (...) {
      // A sink threw (the thread's loop drops it): the rest of this batch is lost with it, and
      // the next change of the item sends what was queued meanwhile.
      batch.clear();
      WriteSection write(item->guard());
      sender.Stop();
      throw;
    }
    // Must be empty before the swap below, which would otherwise put the notices just sent back
    // into the item's queue.
    batch.clear();
    if (sender.Finish()) return;  // nothing came meanwhile: the usual case, without a section
    // The queue is filled under the item's writer section, so it is also taken under it; Resume
    // belongs to the same section.
    WriteSection write(item->guard());
    batch.swap(item->notices().queued);
    sender.Resume();
  }
}

// A status with any other code goes out at once even inside a change, so it can reach the sinks
// before notices queued earlier in that change.
void CProxy::NotifyStatus(const std::string& ids, const std::string& key, int32_t code,
                          int32_t detail) {
  // Of the statuses only an item's (300) is raised inside an item's change.
  if (code == kMsgStatusCleared && QueueNotice(ItemNotice::kStatus, ids, key, code, detail)) return;
  ForEachSink([&](IMsgNotify* sink) { sink->OnMsgStatus(ids, key, code, detail); });
}

void CProxy::NotifyNewDate(const std::string& id, const std::string& key, int32_t date) {
  if (QueueNotice(ItemNotice::kNewDate, id, key, date)) return;
  ForEachSink([&](IMsgNotify* sink) { sink->OnMsgNewDate(id, key, date); });
}

void CProxy::NotifyRecord(const std::string& id, const std::string& key, int32_t index) {
  if (QueueNotice(ItemNotice::kRecord, id, key, index)) return;
  ForEachSink([&](IMsgNotify* sink) { sink->OnMsgRecord(id, key, index); });
}

void CProxy::NotifyRecords(const std::string& id, const std::string& key, int32_t first,
                           int32_t count) {
  if (QueueNotice(ItemNotice::kRecords, id, key, first, count)) return;
  ForEachSink([&](IMsgNotify* sink) { sink->OnMsgRecords(id, key, first, count); });
}

void CProxy::NotifyVersion(const std::string& id, const std::string& key, int32_t version) {
  if (QueueNotice(ItemNotice::kVersion, id, key, version)) return;
  ForEachSink([&](IMsgNotify* sink) { sink->OnMsgVersion(id, key, version); });
}

void CProxy::NotifyInstRecord(const std::string& id, const std::string& key,
                              const std::string& record) {
  // The two zeros fill a and b, which SendNotice does not read for this kind.
  if (QueueNotice(ItemNotice::kInstRecord, id, key, 0, 0, &record)) return;
  ForEachSink([&](IMsgNotify* sink) { sink->OnMsgInstRecord(id, key, record); });
}

void CProxy::NotifyInstLast(const std::string& id, const std::string& key,
                            const std::string& record) {
  if (QueueNotice(ItemNotice::kInstLast, id, key, 0, 0, &record)) return;
  ForEachSink([&](IMsgNotify* sink) { sink->OnMsgInstLast(id, key, record); });
}

void CProxy::NotifyDynamic(const std::string& id, const std::string& key,
                           const std::string& frame) {
  if (QueueNotice(ItemNotice::kDynamic, id, key, 0, 0, &frame)) return;
  ForEachSink([&](IMsgNotify* sink) { sink->OnMsgDynamic(id, key, frame); });
}

// Has no queued form: the sinks are called directly, with references to the caller's own
// arguments.
void CProxy::NotifyConnectTimeout(const std::string& id, const std::string& text,
                                  const MsgAddressRecord& address, int32_t push_port) {
  ForEachSink([&](IMsgNotify* sink) { sink->OnMsgConnectTimeout(id, text, address, push_port); });
}

}  // namespace msgproxy
