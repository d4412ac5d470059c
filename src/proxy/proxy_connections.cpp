// The front end's connection operations: IDs joined to the worker of their push address.
#include "log/pax_log.h"
#include "orders/order_task_mgr.h"
#include "proxy/proxy.h"
#include "runtime/lease.h"
#include "worker/msg_worker.h"

namespace msgproxy {

void CProxy::SetWorkerOptions(const WorkerOptions& options) {
  MutexLock lock(workers_lock_);
  *worker_options_ = options;
}

bool CProxy::FindWorker(const std::string& id, std::string* worker_key,
                        std::shared_ptr<CMsgWorker>* worker) {
  ConnectInfo record;
  if (!FindRecord(id, &record)) {
    LogError("ConnectInfo Not Found, MsgID=%s", id.c_str());
    return false;
  }
  std::string key = WorkerKey(record.push_host, record.push_port);
  auto it = workers_.find(key);
  if (it == workers_.end()) {
    worker->reset();
  } else {
    *worker = it->second;
  }
  if (worker_key) *worker_key = std::move(key);
  return true;
}

bool CProxy::LeaseWorker(const std::string& id, std::shared_ptr<CMsgWorker>* worker) {
  MutexLock lock(workers_lock_);
  return FindWorker(id, nullptr, worker);
}

CMsgWorker* CProxy::FindWorkerForTest(const std::string& id) {
  std::shared_ptr<CMsgWorker> worker;
  return LeaseWorker(id, &worker) ? worker.get() : nullptr;
}

int32_t CProxy::MsgConnect(const std::string& id, int32_t mode) {
  LogInfo("MsgConnect ID=%s Mode=%d", id.c_str(), mode);
  return Connect(id, mode, nullptr);
}

int32_t CProxy::MsgConnect(const std::string& id, int32_t mode, const std::string& uid,
                           const std::string& credential1, const std::string& credential2,
                           const std::string& login_version) {
  LogInfo("MsgConnect ID=%s Mode=%d", id.c_str(), mode);
  const std::string user[4] = {uid, credential1, credential2, login_version};
  return Connect(id, mode, user);
}

int32_t CProxy::Connect(const std::string& id, int32_t mode, const std::string* user) {
  MutexLock connect(connect_lock_);
  std::string worker_key;
  std::shared_ptr<CMsgWorker> worker;
  WorkerOptions options;
  {
    MutexLock lock(workers_lock_);
    if (!FindWorker(id, &worker_key, &worker)) return 0;
    options = *worker_options_;
  }
  if (worker != nullptr) {
    worker->AddConnID(id);  // the mode is the existing worker's; may notify 100 on this thread
    if (user) worker->AddUser(user[0], user[1], user[2], user[3]);
  } else {
    ConnectInfo record;
    if (!FindRecord(id, &record)) return 0;
    try {
      auto created = std::make_unique<CMsgWorker>(this, options);
      if (user) created->AddUser(user[0], user[1], user[2], user[3]);
      if (!created->Start(record, mode)) return 0;  // never lent: destroyed here
      worker = MakeLendable(created);
    } catch (...) {
      return 0;
    }
    try {
      MutexLock lock(workers_lock_);
      workers_[worker_key] = worker;
    } catch (...) {
      RetireWorker(std::move(worker), false);
      return 0;
    }
  }
  AttachItems(id, worker);
  return 1;
}

void CProxy::AttachItems(const std::string& id, const std::shared_ptr<CMsgWorker>& worker) {
  // Items of this ID that the host still subscribes (also those of a worker deleted earlier)
  // are bound and registered again. Their count is left alone: they are still subscribed once
  // per host subscription. A logged-in worker subscribes them at the server at once; one that
  // is still logging in does so with every registered item after its login. The items are
  // called outside the items guard: a sink that subscribes from a notification takes it as a
  // writer while its thread holds an item.
  std::vector<CMsgItem*> matches;
  {
    ReadSection read(items_guard_);
    for (auto& [item_key, item] : items_) {
      if (item->IsSameID(id)) matches.push_back(item.get());
    }
  }
  std::vector<CMsgItem*> attached;
  for (CMsgItem* item : matches) {
    if (item->SubCountAbove(0) && item->GetWorker() != worker.get()) {
      item->SetWorker(worker);
      worker->AddItem(item);
      attached.push_back(item);
    }
  }
  if (worker->IsReady()) {
    for (CMsgItem* item : attached) item->Resubscribe();
  }
}

void CProxy::MsgDisconnect(const std::string& id) {
  LogInfo("MsgDisconnect ID=%s", id.c_str());
  MutexLock connect(connect_lock_);
  std::string worker_key;
  std::shared_ptr<CMsgWorker> worker;
  {
    MutexLock lock(workers_lock_);
    if (!FindWorker(id, &worker_key, &worker) || worker == nullptr) return;
  }
  worker->ReleaseConnID(id);
  if (worker->HasConnID()) return;
  {
    MutexLock lock(workers_lock_);
    auto it = workers_.find(worker_key);
    if (it != workers_.end() && it->second == worker) workers_.erase(it);
  }
  RetireWorker(std::move(worker), true);
}

void CProxy::RetireWorker(std::shared_ptr<CMsgWorker> worker, bool logout) {
  if (logout) worker->Logout();
  worker->AbortPulls();  // so that no lease waits for a pull's time-out
  std::unique_ptr<CMsgWorker> owned = TakeBack(std::move(worker));
  // No thread can lease it now: unbind every item still bound to it (its own, and any that a
  // host call bound to it while it was being taken out of the map).
  owned->DetachAllItems();
  std::vector<CMsgItem*> items;
  {
    ReadSection read(items_guard_);
    items.reserve(items_.size());
    for (auto& [item_key, item] : items_) items.push_back(item.get());
  }
  for (CMsgItem* item : items) item->UnbindFrom(owned.get());
  owned.reset();  // stops its threads and closes its transports
}

int32_t CProxy::IsMsgConnected(const std::string& id) {
  std::shared_ptr<CMsgWorker> worker;
  if (!LeaseWorker(id, &worker) || worker == nullptr) return 0;
  return worker->IsLoggedIn();
}

void CProxy::AddUser(const std::string& id, const std::string& uid, const std::string& credential1,
                     const std::string& credential2, const std::string& login_version) {
  MutexLock lifecycle(lifecycle_lock_);
  std::shared_ptr<CMsgWorker> worker;
  if (!LeaseWorker(id, &worker) || worker == nullptr) return;
  worker->AddUser(uid, credential1, credential2, login_version);
}

void CProxy::SendOtherTradeKey(const std::string& id, const std::string& uid) {
  std::shared_ptr<CMsgWorker> worker;
  if (!LeaseWorker(id, &worker) || worker == nullptr) return;
  worker->SendOtherTradeKey(uid);
}

void CProxy::SetWorkerTimeWindow(const std::string& id, int32_t start, int32_t end) {
  // Reached from a worker's request thread: the workers lock is only ever held for a lookup.
  std::shared_ptr<CMsgWorker> worker;
  if (LeaseWorker(id, &worker) && worker != nullptr) worker->SetTimeWindow(start, end);
}

int32_t CProxy::ExecOrder(const std::string& id, const std::string& api,
                          const std::vector<std::string>& request_lines, const uint8_t* data,
                          int32_t data_length, int32_t timeout_seconds, MsgOrderResult* result) {
  COrderTaskMgr* orders = order_task_mgr_.get();
  if (orders == nullptr) {
    if (result) result->failed = 1;
    return 3;
  }
  std::shared_ptr<CMsgWorker> worker;
  if (!LeaseWorker(id, &worker) || worker == nullptr) {
    if (result) result->failed = 1;
    return 1;
  }
  // The manager gives the lease up once the order is sent; the wait keeps no worker.
  return orders->ExecOrder(std::move(worker), id, api, request_lines, data, data_length,
                           timeout_seconds, result);
}

}  // namespace msgproxy
