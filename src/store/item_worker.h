// What a message item asks of the connection worker it is bound to. The worker implements it;
// item tests use a fake.
#ifndef MSGPROXY_STORE_ITEM_WORKER_H_
#define MSGPROXY_STORE_ITEM_WORKER_H_

#include <cstdint>
#include <memory>
#include <string>

namespace msgproxy {

class CMsgItem;
class CMsgReq;

class IItemWorker {
 public:
  virtual ~IItemWorker() = default;
  // Registers / unregisters the item (a list of pointers; the front end owns the items).
  virtual int32_t AddItem(CMsgItem* item) = 0;
  virtual void RemoveItem(CMsgItem* item) = 0;
  // Subscribe (flag 1) or unsubscribe (flag 0) messages: "C4{%s}" and "C7{%s}".
  virtual void SendRef(int32_t flag, const std::string& id, const std::string& key) = 0;
  virtual void SendRef2(int32_t flag, const std::string& id, const std::string& key) = 0;
  // Copies the known time window into the item, or queues a request for it. The item calls it
  // inside its writer section.
  virtual void GetTimeWindow(CMsgItem* item) = 0;
  // Queues a pull-data request built from the item (kinds 1-3). Returns 1. The item calls it
  // inside one of its sections.
  virtual int32_t QueuePull(CMsgItem* item, int32_t kind, int32_t first, int32_t count,
                            int32_t flag) = 0;
  // Performs `request` at once on the calling thread; the answer is routed into the items
  // before it returns. 1 on success, 0 otherwise. The caller keeps the request.
  virtual int32_t PullNow(CMsgReq& request) = 0;
  // Whether the worker is in a connecting state (1, 2 or 3).
  virtual int32_t IsConnecting() = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_STORE_ITEM_WORKER_H_
