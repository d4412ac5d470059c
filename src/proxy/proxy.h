// The front end: every host call enters here. It owns the connection records, the connection
// workers, the message items, the dead list, the dispatcher and the order task manager, and it
// fans notifications out to the host's sinks.
//
// Lock order, when nested: lifecycle_lock_, connect_lock_, workers_lock_, records_lock_ (one
// lookup or update); items_guard_, then an item's own guard, then the worker's locks. No lock
// of the front end is held while it calls into a worker, and sinks_guard_ is read with no other
// lock held (notifications go out after the item's section). docs/architecture.md has the
// whole table: every lock, what it guards and which threads take it.
#ifndef MSGPROXY_PROXY_PROXY_H_
#define MSGPROXY_PROXY_PROXY_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "msgproxy/msgproxy.h"
#include "proxy/spread_reader_guard.h"
#include "runtime/clock.h"
#include "runtime/reader_count_guard.h"
#include "runtime/thread_annotations.h"
#include "store/item_host.h"
#include "store/item_notices.h"
#include "store/msg_full.h"
#include "worker/connect_info.h"
#include "worker/string_map.h"
#include "worker/worker_host.h"

namespace msgproxy {

class CProxy;
class CMsgWorker;
struct WorkerOptions;

// The order task manager; Init creates it and Fini stops and destroys it.
class COrderTaskMgr;

class CProxy final : public IMsgProxy, public IWorkerHost {
 public:
  CProxy();
  // Releases the members only; Fini must have run.
  ~CProxy() override;
  CProxy(const CProxy&) = delete;
  CProxy& operator=(const CProxy&) = delete;

  // IMsgProxy, in slot order.
  int32_t Init(const std::string& log_dir) override;
  void Fini() override;
  void SetClientTag(const std::string& tag) override;
  int32_t AddConnectInfo(const std::string& access_key, const std::string& id,
                         const std::string& push_host, const std::string& pull_address,
                         int32_t push_port) override;
  void RemoveConnectInfo(const std::string& id) override;
  int32_t MsgConnect(const std::string& id, int32_t mode) override;
  void MsgDisconnect(const std::string& id) override;
  int32_t MsgConnect(const std::string& id, int32_t mode, const std::string& uid,
                     const std::string& credential1, const std::string& credential2,
                     const std::string& login_version) override;
  int32_t AddMsg(const std::string& id, const std::string& key, int32_t mode) override;
  void RemoveMsg(const std::string& id, const std::string& key) override;
  IMsgItem* GetMsg(const std::string& id, const std::string& key) override;
  int32_t AddNotify(IMsgNotify* sink) override;
  void RemoveNotify(IMsgNotify* sink) override;
  int32_t ExecQuery(const std::string& id, const std::string& key, int32_t date, int32_t version,
                    int32_t known_count, uint8_t** buffer, int32_t* length) override;
  void ClearBuffer(const std::string& id, const std::string& key) override;
  void UpdateData(const std::string& id, const std::string& key) override;
  int32_t IsMsgConnected(const std::string& id) override;
  void AddUser(const std::string& id, const std::string& uid, const std::string& credential1,
               const std::string& credential2, const std::string& login_version) override;
  void SetTimeOffset(int32_t seconds) override;
  void SetClientTag2(const std::string& tag) override;
  void SendOtherTradeKey(const std::string& id, const std::string& uid) override;
  int32_t ExecOrder(const std::string& id, const std::string& api,
                    const std::vector<std::string>& request_lines, const uint8_t* data,
                    int32_t data_length, int32_t timeout_seconds, MsgOrderResult* result) override;

  // Notifications, called by workers and items on any thread: each calls the matching
  // IMsgNotify operation of every sink, in registration order.
  void NotifyStatus(const std::string& ids, const std::string& key, int32_t code,
                    int32_t detail) override;
  void NotifyNewDate(const std::string& id, const std::string& key, int32_t date) override;
  void NotifyRecord(const std::string& id, const std::string& key, int32_t index) override;
  void NotifyRecords(const std::string& id, const std::string& key, int32_t first,
                     int32_t count) override;
  void NotifyVersion(const std::string& id, const std::string& key, int32_t version) override;
  void NotifyInstRecord(const std::string& id, const std::string& key,
                        const std::string& record) override;
  void NotifyInstLast(const std::string& id, const std::string& key,
                      const std::string& record) override;
  void NotifyDynamic(const std::string& id, const std::string& key,
                     const std::string& frame) override;
  void NotifyConnectTimeout(const std::string& id, const std::string& text,
                            const MsgAddressRecord& address, int32_t push_port) override;

  // IWorkerHost: values the workers read on their own threads.
  std::string GetAccessKey() override;
  std::string GetClientTag() override;
  std::string GetClientTag2() override;
  int32_t GetTimeOffset() const override { return time_offset_.load(); }
  MsgDispatcher* dispatcher() const override { return dispatcher_.get(); }
  COrderTaskMgr* order_task_mgr() const override { return order_task_mgr_.get(); }

  // The clock of this front end's workers and items (the system's unless a test sets one
  // before the first MsgConnect; not owned).
  IClock& clock() const override { return *clock_; }
  void SetClock(IClock* clock) { clock_ = clock ? clock : &SystemClock(); }

  // The record of `id`, copied under the records lock; false when there is none.
  bool FindRecord(const std::string& id, ConnectInfo* record);

  // How workers are built (tests replace the clock-, timer- and lookup-dependent parts).
  // Applies to workers created afterwards.
  void SetWorkerOptions(const WorkerOptions& options);
  // The worker serving `id`, or null (tests only; the pointer is valid until that worker is
  // disconnected).
  CMsgWorker* FindWorkerForTest(const std::string& id);
  size_t DeadListSize();

  // IWorkerHost: the items, for the workers' changes (worker/item_change.h). The item of `id`
  // and `key` is found as GetMsg finds it (stored as "ID_Key"), without allocating for usual
  // lengths; a reader of the items guard. Items stay stored under their key, and valid, until
  // Fini, so a caller may keep the pointer until then (the frame thread of a worker, which Fini
  // stops first, does).
  CMsgItem* FindItem(std::string_view id, std::string_view key) override;
  void FindItemsOfId(std::string_view id, std::vector<CMsgItem*>* matches) override;
  void SendItemNotices(CMsgItem* item) override;
  // The item stored under `item_key` ("ID_Key"), or null; as FindItem above.
  CMsgItem* FindItem(std::string_view item_key);
  // Stores a time window in the worker of `id` unless the workers map is busy.
  void SetWorkerTimeWindow(const std::string& id, int32_t start, int32_t end) override;

 private:
  // Init's error line when the shared settings cannot be used (the workers' own loader when
  // the tests set one, else the environment).
  void CheckSharedSettings();
  template <typename Call>
  void ForEachSink(Call&& call);
  // Queues a notification on the item that the calling thread is changing; false when it is
  // changing none (the notification then goes to the sinks at once).
  // `id` and `key` are the notifying item's own (they live as long as it does).
  bool QueueNotice(ItemNotice::Kind kind, const std::string& id, const std::string& key, int32_t a,
                   int32_t b = 0, const std::string* text = nullptr);
  // Under the workers lock: the worker key of `id` and a lease of its worker (null when the
  // push address has none). False, with the error line, when `id` has no record.
  bool FindWorker(const std::string& id, std::string* worker_key,
                  std::shared_ptr<CMsgWorker>* worker) REQUIRES(workers_lock_);
  // The same, taking the workers lock for the lookup only.
  bool LeaseWorker(const std::string& id, std::shared_ptr<CMsgWorker>* worker)
      EXCLUDES(workers_lock_);
  int32_t Connect(const std::string& id, int32_t mode, const std::string* user);
  // Binds and registers the subscribed items of `id` with `worker`, and subscribes them at the
  // server when the worker is logged in.
  void AttachItems(const std::string& id, const std::shared_ptr<CMsgWorker>& worker);
  // Destroys a worker that is no longer in the workers map, on this thread: logs it out (when
  // `logout`), makes its pulls fail, waits until no other thread holds a lease of it, unbinds
  // every item from it, and deletes it. No lock of the front end may be held but
  // lifecycle_lock_ and connect_lock_.
  void RetireWorker(std::shared_ptr<CMsgWorker> worker, bool logout)
      EXCLUDES(workers_lock_, records_lock_, items_guard_, sinks_guard_);
  void DeadListStep(CMsgFull* item, const std::string& id, const std::string& key);

  // 1. items (owned) and 2. the dead list (not owned), guarded by items_guard_
  StringMap<std::unique_ptr<CMsgItem>> items_ GUARDED_BY(items_guard_);
  DeadList dead_list_ GUARDED_BY(items_guard_);
  // 3. workers (their owner's leases, runtime/lease.h), guarded by workers_lock_
  StringMap<std::shared_ptr<CMsgWorker>> workers_ GUARDED_BY(workers_lock_);
  // 4. connection records
  StringMap<std::unique_ptr<ConnectInfo>> records_ GUARDED_BY(records_lock_);
  // 5. sinks, in the order they were added (not owned)
  std::vector<IMsgNotify*> sinks_ GUARDED_BY(sinks_guard_);
  // 6., 7.
  std::unique_ptr<MsgDispatcher> dispatcher_;
  std::unique_ptr<COrderTaskMgr> order_task_mgr_;
  // 8. - 11.
  std::string client_tag_ GUARDED_BY(tags_lock_);
  std::string access_key_ GUARDED_BY(records_lock_);
  std::atomic<int32_t> time_offset_{0};
  std::string client_tag2_ GUARDED_BY(tags_lock_);
  // 12. - 16.
  Mutex lifecycle_lock_;
  // Serialises MsgConnect and MsgDisconnect (the start and the end of workers); never held by
  // a worker's thread, so a worker may be destroyed under it.
  Mutex connect_lock_ ACQUIRED_AFTER(lifecycle_lock_);
  Mutex records_lock_ ACQUIRED_AFTER(workers_lock_);
  // Held only to look up or change the map, never while calling into a worker.
  Mutex workers_lock_ ACQUIRED_AFTER(connect_lock_);
  ReaderCountGuard items_guard_ ACQUIRED_AFTER(workers_lock_);
  SpreadReaderGuard sinks_guard_;  // read for every notification, by every worker
  // Workers read the client tags on their own threads while the host may set them.
  Mutex tags_lock_ ACQUIRED_AFTER(lifecycle_lock_);

  IClock* clock_;
  std::unique_ptr<WorkerOptions> worker_options_ PT_GUARDED_BY(workers_lock_);
};

}  // namespace msgproxy

#endif  // MSGPROXY_PROXY_PROXY_H_
