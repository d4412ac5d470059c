#include "worker/item_change.h"

namespace msgproxy {

namespace {

thread_local ItemChangeScope* t_item_change = nullptr;

}  // namespace

ItemChangeScope::ItemChangeScope(CMsgItem* item)
    : queue_item_(t_item_change ? t_item_change->queue_item_ : item), outer_(t_item_change) {
  t_item_change = this;
}

ItemChangeScope::~ItemChangeScope() { t_item_change = outer_; }

ItemChangeScope* ItemChangeScope::Current() { return t_item_change; }

bool ItemChangeScope::TakeForSending() {
  if (outer_ != nullptr) return false;  // the outer change sends
  // The outermost change: ChangeItem holds the writer section of the queue's item.
  queue_item_->guard().AssertWriter();
  ItemNoticeQueue& queue = queue_item_->notices();
  if (queue.queued.empty() || !queue_item_->notice_sender().Claim()) return false;
  // The batch is empty: its last sender emptied it before it gave the sending up.
  queue_item_->notice_batch().taken.swap(queue.queued);
  return true;
}

}  // namespace msgproxy
