// What a connection worker asks of the front end that owns it: the settings it reads on its own
// threads, the items it feeds, and the host's sinks told of its changes. The front end
// implements it; the worker never sees the front end itself.
//
// Threads: every operation may be called on any of the worker's threads (timer, frame, I/O,
// request) and on host threads inside a front-end call; each takes what lock it needs itself.
#ifndef MSGPROXY_WORKER_WORKER_HOST_H_
#define MSGPROXY_WORKER_WORKER_HOST_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msgproxy/msgproxy.h"
#include "store/item_host.h"
#include "store/item_notices.h"

namespace msgproxy {

class CMsgItem;
class COrderTaskMgr;
class IWorkerHost;

// Routes pulled data into the host's items; workers carry it in their pull requests.
class MsgDispatcher {
 public:
  explicit MsgDispatcher(IWorkerHost* host) : host_(host) {}
  IWorkerHost* host() const { return host_; }

 private:
  IWorkerHost* host_;  // not owned
};

class IWorkerHost : public IItemHost {
 public:
  // Values the workers read on their own threads.
  virtual std::string GetAccessKey() = 0;
  virtual std::string GetClientTag() = 0;
  virtual std::string GetClientTag2() = 0;
  virtual int32_t GetTimeOffset() const = 0;
  // Made by Init, destroyed by Fini after every worker (null outside them).
  virtual MsgDispatcher* dispatcher() const = 0;
  virtual COrderTaskMgr* order_task_mgr() const = 0;

  // The sinks' OnMsgConnectTimeout, sent at once (no item is changing).
  virtual void NotifyConnectTimeout(const std::string& id, const std::string& text,
                                    const MsgAddressRecord& address, int32_t push_port) = 0;
  // Stores a time window in the worker of `id` (another worker than the caller's) unless the
  // workers map is busy.
  virtual void SetWorkerTimeWindow(const std::string& id, int32_t start, int32_t end) = 0;

  // The item of `id` and `key`, or null. Items stay valid until Fini, which stops every worker
  // first, so a worker's thread may keep the pointer.
  virtual CMsgItem* FindItem(std::string_view id, std::string_view key) = 0;
  // Appends to `matches` every item whose IsSameID accepts `id`; no lock is held on return.
  virtual void FindItemsOfId(std::string_view id, std::vector<CMsgItem*>* matches) = 0;
  // Sends the batch of `item` (taken from its queue by ItemChangeScope::TakeForSending) to the
  // sinks, then whatever was queued on the item meanwhile, until its queue is empty; then gives
  // the sending up. Called with no lock held, by the thread that took the batch.
  virtual void SendItemNotices(CMsgItem* item) = 0;

 protected:
  ~IWorkerHost() override = default;
};

}  // namespace msgproxy

#endif  // MSGPROXY_WORKER_WORKER_HOST_H_
