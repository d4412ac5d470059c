// The full item (mode 0): the gap-free series of one day's records for one ID and Key.
// Pushed records extend it (ProcTick), pulled blocks fill it (ProcFull); it notices missing
// records and asks the worker for them, pulls periodically while its window is open, and hands
// out snapshots (QueryRecords). While on the front end's dead list it keeps its position there.
#ifndef MSGPROXY_STORE_MSG_FULL_H_
#define MSGPROXY_STORE_MSG_FULL_H_

#include <list>
#include <optional>

#include "store/msg_item.h"

namespace msgproxy {

class CMsgFull;
using DeadList = std::list<CMsgFull*>;

class CMsgFull final : public CMsgItem {
 public:
  CMsgFull(const std::string& id, const std::string& key, const std::string& item_key,
           IItemHost* proxy);
  ~CMsgFull() override;

  // A pushed record at `index`: stored (a record the slot holds already changes nothing),
  // gaps asked for, the host told once. 0 for invalid arguments, else 1.
  int32_t ProcTick(const PushedRecord& pushed) override REQUIRES(guard_);
  // A pulled block declaring `count` records from `first`, read from `reader`. Only the
  // records it carries whole are stored (each an 8-byte field, a 4-digit length and that many
  // bytes); a block that starts past the item's end (without a new date or version) changes
  // nothing. Either fault is logged once at the error level and returns 0; invalid arguments
  // return 0 with nothing changed; else 1. The host hears of the slots actually written.
  int32_t ProcFull(int32_t date, int32_t version, int32_t first, int32_t count,
                   int32_t next_pull_seconds, FieldReader& reader, int32_t notify_flag) override
      REQUIRES(guard_);

  // The snapshot for the host (on the host's thread; may pull first). Returns 0 and a new[]
  // block of 41 + width x n bytes in `*block` / `*size`, or 1 and nothing.
  int32_t QueryRecords(int32_t date, int32_t version, int32_t known_count, uint8_t** block,
                       int32_t* size);
  void CheckPull() override;
  // The 1-based index of the first missing record at or before the last index (0: none);
  // `*count` receives the length of that run.
  int32_t FindGap(int32_t* count) const REQUIRES_SHARED(guard_);

  // Dead-list position: set and read only by the front end's dead list (each call takes a
  // section of the item).
  void SetDeadListPos(std::optional<DeadList::iterator> position);
  std::optional<DeadList::iterator> GetDeadListPos();

 private:
  std::optional<DeadList::iterator> dead_list_pos_ GUARDED_BY(guard_);
};

}  // namespace msgproxy

#endif  // MSGPROXY_STORE_MSG_FULL_H_
