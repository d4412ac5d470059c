#include "store/record_store.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/prefetch.h"

namespace msgproxy {

void RecordStore::Clear() {
  slots_.clear();
  arena_.clear();
  live_bytes_ = 0;
  empty_slots_ = 0;
  ++generation_;
}

void RecordStore::Append(std::string_view record) {
  Slot slot{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(record.size())};
  arena_.append(record.data(), record.size());
  slots_.push_back(slot);
  live_bytes_ += record.size();
  if (record.empty()) ++empty_slots_;
  AskForNextRecord(record.size());
}

void RecordStore::AskForNextRecord(size_t length) {
  // The lines the next record of the same length would start writing, past the line this
  // one ended in (which is in the cache now), and the line of its slot. Within the room
  // already there: growing moves the buffers anyway.
  const auto base = reinterpret_cast<uintptr_t>(arena_.data());
  const size_t end = arena_.size();
  const size_t reach = std::min(arena_.capacity(), end + length);
  for (size_t at = ((base + end + kCacheLine - 1) & ~uintptr_t{kCacheLine - 1}) - base;
       at < reach; at += kCacheLine) {
    PrefetchForWrite(arena_.data() + at);
  }
  if (slots_.size() < slots_.capacity()) PrefetchForWrite(slots_.data() + slots_.size());
}

void RecordStore::GrowTo(size_t count) {
  if (count <= slots_.size()) return;
  const size_t added = count - slots_.size();
  // Counted only once the slots exist: a failed allocation leaves the store as it was.
  slots_.resize(count, Slot{static_cast<uint32_t>(arena_.size()), 0});
  empty_slots_ += added;
}

void RecordStore::Truncate(size_t i) {
  if (i >= slots_.size()) return;
  ++generation_;
  for (size_t k = i; k < slots_.size(); ++k) {
    live_bytes_ -= slots_[k].length;
    if (slots_[k].length == 0) --empty_slots_;
  }
  slots_.shrink_to(i);
  // Records are appended in slot order, so the arena can usually be cut behind the last slot.
  size_t end = 0;
  for (const Slot& s : slots_) {
    if (s.offset + s.length > end) end = s.offset + s.length;
  }
  arena_.shrink_to(end);
}

void RecordStore::Assign(size_t i, std::string_view record) {
  Slot& slot = slots_[i];
  live_bytes_ = live_bytes_ - slot.length + record.size();
  if (slot.length == 0 && !record.empty()) --empty_slots_;
  if (slot.length != 0 && record.empty()) ++empty_slots_;
  if (record.size() <= slot.length) {
    // An empty record copies nothing (and the arena or the text may have no storage at all).
    if (!record.empty()) std::memcpy(arena_.data() + slot.offset, record.data(), record.size());
    slot.length = static_cast<uint32_t>(record.size());
    return;
  }
  slot.offset = static_cast<uint32_t>(arena_.size());
  slot.length = static_cast<uint32_t>(record.size());
  arena_.append(record.data(), record.size());
  if (arena_.size() > 2 * live_bytes_ + 4096) Compact();
}

void RecordStore::Compact() {
  PodBuffer<char> arena;
  arena.Reserve(live_bytes_);
  for (Slot& s : slots_) {
    uint32_t offset = static_cast<uint32_t>(arena.size());
    arena.append(arena_.data() + s.offset, s.length);
    s.offset = offset;
  }
  arena_.swap(arena);
}

}  // namespace msgproxy
