// Changing an item: ChangeItem runs `call(item)` inside the item's writer section; the
// notifications the item raises meanwhile are queued on it and sent to the sinks after the
// section has closed, in the order the item raised them, after every notification of that item
// raised before (another thread's included; whichever thread finds the item's queue idle sends
// it). So a sink never runs while the module holds the item, and reading the item from a sink
// finds what the notification announces. The host is reached once per batch of notifications,
// never per record inside the section. The lock analysis cannot see the section from inside
// `call`, so a call that changes the item opens with item->guard().AssertWriter().
#ifndef MSGPROXY_WORKER_ITEM_CHANGE_H_
#define MSGPROXY_WORKER_ITEM_CHANGE_H_

#include <string_view>
#include <vector>

#include "store/item_notices.h"
#include "store/msg_item.h"
#include "worker/worker_host.h"

namespace msgproxy {

// The item that the calling thread is changing in ChangeItem, for the notifications it raises
// meanwhile. A change that the thread makes inside another one (of the same item or of
// another) adds its notifications to the outer change's item.
class ItemChangeScope {
 public:
  explicit ItemChangeScope(CMsgItem* item);
  ~ItemChangeScope();
  ItemChangeScope(const ItemChangeScope&) = delete;
  ItemChangeScope& operator=(const ItemChangeScope&) = delete;

  // The innermost change of the calling thread, or null.
  static ItemChangeScope* Current();
  // The item whose queue takes the notifications: the outermost change's.
  CMsgItem* queue_item() const { return queue_item_; }
  // Inside the item's writer section, at the end of the change: when this is the outermost
  // change, notifications are queued and no thread is sending the item's queue, makes the
  // calling thread its sender and moves the queue into the item's batch; true then.
  bool TakeForSending();

 private:
  CMsgItem* queue_item_;
  ItemChangeScope* outer_;
};

template <typename Call>
void ChangeItem(IWorkerHost& host, CMsgItem* item, Call&& call) {
  bool send = false;
  {
    ItemChangeScope scope(item);
    WriteSection write(item->guard());
    call(item);
    send = scope.TakeForSending();
  }
  if (send) host.SendItemNotices(item);
}

// Changes the item of `id` and `key`, found as IMsgProxy::GetMsg finds it, without
// allocating; false when there is none.
template <typename Call>
bool WithItem(IWorkerHost& host, std::string_view id, std::string_view key, Call&& call) {
  CMsgItem* item = host.FindItem(id, key);
  if (item == nullptr) return false;
  ChangeItem(host, item, call);
  return true;
}

// Changes every item whose IsSameID accepts `id`, one after the other. The matching items are
// collected first and changed outside the host's items guard, which is never held while an
// item's guard is waited for. Items live until Fini.
template <typename Call>
void VisitItemsOfId(IWorkerHost& host, std::string_view id, Call&& call) {
  std::vector<CMsgItem*> matches;
  host.FindItemsOfId(id, &matches);
  for (CMsgItem* item : matches) ChangeItem(host, item, call);
}

}  // namespace msgproxy

#endif  // MSGPROXY_WORKER_ITEM_CHANGE_H_
