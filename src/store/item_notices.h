// The notifications of one item, kept in the order the item raised them until they are sent to
// the host's sinks. Items raise them while a thread changes them inside their writer section;
// the front end sends them after that section has closed (ChangeItem in worker/item_change.h),
// so that no sink ever runs while the module holds the item, and one item's notifications still
// reach the sinks in the order of its changes, whichever threads made them.
#ifndef MSGPROXY_STORE_ITEM_NOTICES_H_
#define MSGPROXY_STORE_ITEM_NOTICES_H_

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
  std::vector<ItemNotice> spare;   // an empty list with capacity, handed to the next sender
  bool sending = false;            // a thread is sending this item's notices
};

}  // namespace msgproxy

#endif  // MSGPROXY_STORE_ITEM_NOTICES_H_
