// What a message item asks of the front end that owns it: the clock, and the host's sinks told
// of the item's changes. The front end implements it; item tests may use a fake.
//
// The notifications are called inside the item's writer section (ChangeItem in
// worker/item_change.h); the front end queues them there and sends them once the section has
// closed.
#ifndef MSGPROXY_STORE_ITEM_HOST_H_
#define MSGPROXY_STORE_ITEM_HOST_H_

#include <cstdint>
#include <string>

#include "runtime/clock.h"

namespace msgproxy {

class IItemHost {
 public:
  virtual ~IItemHost() = default;
  // The clock of the items (not owned; the same for the host's whole life).
  virtual IClock& clock() const = 0;
  // One per IMsgNotify operation that tells of an item (same arguments, any thread).
  virtual void NotifyStatus(const std::string& ids, const std::string& key, int32_t code,
                            int32_t detail) = 0;
  virtual void NotifyNewDate(const std::string& id, const std::string& key, int32_t date) = 0;
  virtual void NotifyRecord(const std::string& id, const std::string& key, int32_t index) = 0;
  virtual void NotifyRecords(const std::string& id, const std::string& key, int32_t first,
                             int32_t count) = 0;
  virtual void NotifyVersion(const std::string& id, const std::string& key, int32_t version) = 0;
  virtual void NotifyInstRecord(const std::string& id, const std::string& key,
                                const std::string& record) = 0;
  virtual void NotifyInstLast(const std::string& id, const std::string& key,
                              const std::string& record) = 0;
  virtual void NotifyDynamic(const std::string& id, const std::string& key,
                             const std::string& frame) = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_STORE_ITEM_HOST_H_
