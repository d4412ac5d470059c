// The front end's connection operations: IDs joined to the worker of their push address.
#include "log/pax_log.h"
#include "orders/order_task_mgr.h"
#include "proxy/proxy.h"
#include "worker/msg_worker.h"

namespace msgproxy {

void CProxy::SetWorkerOptions(const WorkerOptions& options) {
  std::lock_guard<std::recursive_mutex> lock(workers_lock_);
  *worker_options_ = options;
}

bool CProxy::FindWorker(const std::string& id, std::string* worker_key, CMsgWorker** worker) {
  ConnectInfo record;
  if (!FindRecord(id, &record)) {
    LogError("ConnectInfo Not Found, MsgID=%s", id.c_str());
    return false;
  }
  std::string key = WorkerKey(record.push_host, record.push_port);
  auto it = workers_.find(key);
  *worker = it == workers_.end() ? nullptr : it->second.get();
  if (worker_key) *worker_key = std::move(key);
  return true;
}

CMsgWorker* CProxy::FindWorkerForTest(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(workers_lock_);
  CMsgWorker* worker = nullptr;
  return FindWorker(id, nullptr, &worker) ? worker : nullptr;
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
  std::lock_guard<std::recursive_mutex> lock(workers_lock_);
  std::string worker_key;
  CMsgWorker* worker = nullptr;
  if (!FindWorker(id, &worker_key, &worker)) return 0;
  if (worker != nullptr) {
    worker->AddConnID(id);  // the mode is the existing worker's
    if (user) worker->AddUser(user[0], user[1], user[2], user[3]);
  } else {
    ConnectInfo record;
    if (!FindRecord(id, &record)) return 0;
    try {
      auto created = std::make_unique<CMsgWorker>(this, *worker_options_);
      if (user) created->AddUser(user[0], user[1], user[2], user[3]);
      if (!created->Start(record, mode)) return 0;
      worker = created.get();
      workers_[worker_key] = std::move(created);
    } catch (...) {
      return 0;
    }
  }
  // Items of this ID that the host still subscribes (also those of a worker deleted earlier)
  // are bound and registered again. Their count is left alone: they are still subscribed once
  // per host subscription. A logged-in worker subscribes them at the server at once; one that
  // is still logging in does so with every registered item after its login.
  std::vector<CMsgItem*> attached;
  {
    ReadSection read(items_guard_);
    for (auto& [item_key, item] : items_) {
      if (item->SubCountAbove(0) && item->IsSameID(id) && item->GetWorker() != worker) {
        item->SetWorker(worker);
        worker->AddItem(item.get());
        attached.push_back(item.get());
      }
    }
  }
  if (worker->IsReady()) {
    for (CMsgItem* item : attached) item->Resubscribe();
  }
  return 1;
}

void CProxy::MsgDisconnect(const std::string& id) {
  LogInfo("MsgDisconnect ID=%s", id.c_str());
  std::lock_guard<std::recursive_mutex> lock(workers_lock_);
  std::string worker_key;
  CMsgWorker* worker = nullptr;
  if (!FindWorker(id, &worker_key, &worker) || worker == nullptr) return;
  worker->ReleaseConnID(id);
  if (worker->HasConnID()) return;
  auto it = workers_.find(worker_key);
  std::unique_ptr<CMsgWorker> owned = std::move(it->second);
  workers_.erase(it);
  owned->Logout();
  owned->DetachAllItems();
  owned.reset();
}

int32_t CProxy::IsMsgConnected(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(workers_lock_);
  CMsgWorker* worker = nullptr;
  if (!FindWorker(id, nullptr, &worker) || worker == nullptr) return 0;
  return worker->IsLoggedIn();
}

void CProxy::AddUser(const std::string& id, const std::string& uid, const std::string& credential1,
                     const std::string& credential2, const std::string& login_version) {
  std::lock_guard<std::recursive_mutex> lifecycle(lifecycle_lock_);
  std::lock_guard<std::recursive_mutex> lock(workers_lock_);
  CMsgWorker* worker = nullptr;
  if (!FindWorker(id, nullptr, &worker) || worker == nullptr) return;
  worker->AddUser(uid, credential1, credential2, login_version);
}

void CProxy::SendOtherTradeKey(const std::string& id, const std::string& uid) {
  CMsgWorker* worker = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(workers_lock_);
    if (!FindWorker(id, nullptr, &worker) || worker == nullptr) return;
  }
  worker->SendOtherTradeKey(uid);
}

void CProxy::SetWorkerTimeWindow(const std::string& id, int32_t start, int32_t end) {
  // Reached from a worker's request thread; a worker being deleted under the lock waits for
  // that thread, so this must never block on the lock.
  std::unique_lock<std::recursive_mutex> lock(workers_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  CMsgWorker* worker = nullptr;
  if (FindWorker(id, nullptr, &worker) && worker != nullptr) worker->SetTimeWindow(start, end);
}

int32_t CProxy::ExecOrder(const std::string& id, const std::string& api,
                          const std::vector<std::string>& request_lines, const uint8_t* data,
                          int32_t data_length, int32_t timeout_seconds, MsgOrderResult* result) {
  COrderTaskMgr* orders = order_task_mgr_.get();
  if (orders == nullptr) {
    if (result) result->failed = 1;
    return 3;
  }
  CMsgWorker* worker = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(workers_lock_);
    if (!FindWorker(id, nullptr, &worker)) worker = nullptr;
  }
  if (worker == nullptr) {
    if (result) result->failed = 1;
    return 1;
  }
  return orders->ExecOrder(worker, id, api, request_lines, data, data_length, timeout_seconds,
                           result);
}

}  // namespace msgproxy
