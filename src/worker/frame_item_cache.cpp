/*
 * Fills the linear-probing table that Find reads, doubling it before it passes half full, so
 * probing for an absent key meets a free slot.
 */
#include "worker/frame_item_cache.h"

#include <new>
#include <utility>

namespace msgproxy {

void FrameItemCache::Remember(std::string_view id, std::string_view key, CMsgItem* item) noexcept {
  Key probe;
  if (item == nullptr || !probe.Set(id, key) || Find(id, key) != nullptr) return;
  // With 64 slots the 32nd item still fits; the 33rd doubles them to 128.
  if (2 * (count_ + 1) > slots_.size()) {
    std::vector<Slot> old;
    try {
      old.resize(slots_.empty() ? 64 : 2 * slots_.size());
    } catch (const std::bad_alloc&) {
      return;
    }
    // Swapped only once allocated, so a failed allocation loses no entry.
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.item != nullptr) Insert(slot.key, slot.item);
    }
  }
  Insert(probe, item);
  ++count_;
}

void FrameItemCache::Insert(const Key& key, CMsgItem* item) {
  size_t i = key.Hash() & mask_;
  while (slots_[i].item != nullptr) i = (i + 1) & mask_;
  slots_[i].key = key;
  slots_[i].item = item;
}

}  // namespace msgproxy
