// The record slots of one item, packed into one byte arena: slot i holds record i + 1; an empty
// slot marks a record not (yet) received. No lock: the item's guard covers it.
#ifndef MSGPROXY_STORE_RECORD_STORE_H_
#define MSGPROXY_STORE_RECORD_STORE_H_

#include <cstdint>
#include <string_view>

#include "store/pod_buffer.h"

namespace msgproxy {

class RecordStore {
 public:
  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // The record in slot `i` (i < size()); valid until the next change. An empty slot gives an
  // empty view whose data may be null (its offset may lie past a cut arena).
  std::string_view at(size_t i) const {
    const Slot& s = slots_[i];
    if (s.length == 0) return {};
    return {arena_.data() + s.offset, s.length};
  }
  bool IsEmptySlot(size_t i) const { return slots_[i].length == 0; }

  void Clear();
  // Appends one slot holding `record` (empty text: a missing record).
  void Append(std::string_view record);
  // Appends empty slots until size() == count.
  void GrowTo(size_t count);
  // Drops slot `i` and every slot after it.
  void Truncate(size_t i);
  // Replaces the record in slot `i`.
  void Assign(size_t i, std::string_view record);
  // Bytes of record text held (not counting the slot table or unused arena space).
  size_t RecordBytes() const { return live_bytes_; }
  // Number of empty slots, so that gap searches cost nothing while there is no gap.
  size_t EmptySlots() const { return empty_slots_; }
  // Counts every Clear and Truncate, so that an index over the slots knows when it is stale.
  uint64_t generation() const { return generation_; }

 private:
  struct Slot {
    uint32_t offset;
    uint32_t length;
  };
  void Compact();
  // A record is usually followed, much later, by the next record of the same item: while
  // other items' records are stored meanwhile, the cache lines that one will write are
  // fetched (for writing), so that storing it, and the fence that closes its change, need not
  // wait for memory.
  void AskForNextRecord(size_t length);

  PodBuffer<Slot> slots_;
  PodBuffer<char> arena_;
  size_t live_bytes_ = 0;
  size_t empty_slots_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_STORE_RECORD_STORE_H_
