// The notifications of one item, kept in the order the item raised them until they are sent to
// the host's sinks. Items raise them while a thread changes them inside their writer section;
// the front end sends them after that section has closed (ChangeItem in worker/item_change.h),
// so that no sink ever runs while the module holds the item, and one item's notifications still
// reach the sinks in the order of its changes, whichever threads made them.
#ifndef MSGPROXY_STORE_ITEM_NOTICES_H_
#define MSGPROXY_STORE_ITEM_NOTICES_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace msgproxy {

// One notification of an item.
struct ItemNotice {
  enum Kind : uint8_t {
    kStatus,      // OnMsgStatus: a = code, b = detail
    kNewDate,     // OnMsgNewDate: a = date
    kRecord,      // OnMsgRecord: a = index
    kRecords,     // OnMsgRecords: a = first index, b = count
    kVersion,     // OnMsgVersion: a = version
    kInstRecord,  // OnMsgInstRecord: text = record
    kInstLast,    // OnMsgInstLast: text = record
    kDynamic,     // OnMsgDynamic: text = frame
  };
  Kind kind;
  const std::string* id;  // the notifying item's ID and Key (they live as long as the item)
  const std::string* key;
  int32_t a = 0;
  int32_t b = 0;
  std::string text;
};

// Guarded by the item's guard (the writer section of the thread that changes the item).
struct ItemNoticeQueue {
  std::vector<ItemNotice> queued;  // raised, not yet taken by a sender, oldest first
};

// The notifications a sender has taken from the queue and sends: the sender's only, from the
// take (inside the writer section) until it gives the sending up. The two lists trade places
// at each take, so both keep their room.
struct ItemNoticeBatch {
  std::vector<ItemNotice> taken;
};

// Which thread sends an item's notifications: at most one at a time, so that they keep their
// order. A change that queued some claims the sending inside the item's writer section; when
// another thread is sending, that one takes them too, after its batch. The sender gives the
// sending up without the section when nothing came meanwhile (the usual case costs it one
// locked instruction and no second section), and takes what came inside it otherwise.
//
// Only the sender changes the state outside the writer section, and only from sending to idle;
// every other change is made inside it. So a change inside the section that finds it idle owns
// it outright.
class NoticeSender {
 public:
  // Inside the writer section, with notifications queued: true when no thread was sending (the
  // caller is the sender now and takes the queue); false when one is (it takes them next).
  bool Claim() {
    uint8_t state = state_.load(std::memory_order_acquire);
    for (;;) {
      if (state == kIdle) {
        // No sender, and no other change inside the section: nobody else writes the state now.
        state_.store(kSending, std::memory_order_relaxed);
        return true;
      }
      if ((state & kMore) != 0) return false;
      // The sender may give up at this moment: then the state reads idle and the loop claims.
      if (state_.compare_exchange_weak(state, kSending | kMore, std::memory_order_acq_rel)) {
        return false;
      }
    }
  }
  // The sender, outside the section, after its batch: true when nothing was queued meanwhile
  // (no thread sends now); false when something was: the caller goes on with Resume, inside
  // the writer section.
  bool Finish() {
    uint8_t sending = kSending;
    return state_.compare_exchange_strong(sending, kIdle, std::memory_order_acq_rel);
  }
  // Inside the writer section, after Finish returned false: the caller takes the queue and
  // sends on; what comes from now on waits for its next Finish.
  void Resume() { state_.store(kSending, std::memory_order_release); }
  // Inside the writer section: the sender stops (a sink threw); what is queued goes with the
  // item's next change.
  void Stop() { state_.store(kIdle, std::memory_order_release); }

  // Whether a thread sends at this moment (tests).
  bool sending() const { return state_.load() != kIdle; }

 private:
  static constexpr uint8_t kIdle = 0;
  static constexpr uint8_t kSending = 1;
  static constexpr uint8_t kMore = 2;  // with kSending: notices were queued since the last take

  std::atomic<uint8_t> state_{kIdle};
};

}  // namespace msgproxy

#endif  // MSGPROXY_STORE_ITEM_NOTICES_H_
