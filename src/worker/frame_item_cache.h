// The items that a worker's frame thread has found, by connection ID and Key: a pushed record
// names its item by the two texts, and the front end's map would cost a joined key, a general
// hash and a search under its guard for every record.
#ifndef MSGPROXY_WORKER_FRAME_ITEM_CACHE_H_
#define MSGPROXY_WORKER_FRAME_ITEM_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace msgproxy {

class CMsgItem;

// An open-addressing table of (ID, Key) -> item for IDs of up to 8 and Keys of up to 16
// characters (the item's own limits); longer texts are never remembered. One thread only (no
// lock); the items are not owned.
class FrameItemCache {
 public:
  static constexpr size_t kMaxId = 8;
  static constexpr size_t kMaxKey = 16;

  FrameItemCache() = default;
  FrameItemCache(const FrameItemCache&) = delete;
  FrameItemCache& operator=(const FrameItemCache&) = delete;

  // The item remembered for `id` and `key` (compared byte for byte), or null.
  CMsgItem* Find(std::string_view id, std::string_view key) const {
    Key probe;
    if (!probe.Set(id, key) || slots_.empty()) return nullptr;
    for (size_t i = probe.Hash() & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.item == nullptr) return nullptr;
      if (slot.key == probe) return slot.item;
    }
  }
  // Remembers `item` (not null) for `id` and `key`; does nothing when they are too long or
  // already remembered, or when the table cannot grow (the caller then searches again).
  void Remember(std::string_view id, std::string_view key, CMsgItem* item) noexcept;
  size_t size() const { return count_; }

 private:
  // The ID and the Key zero-padded into three words, with both lengths in a fourth.
  struct Key {
    uint64_t words[4];
    bool Set(std::string_view id, std::string_view key) {
      if (id.size() > kMaxId || key.size() > kMaxKey) return false;
      words[0] = Padded(id.data(), id.size());
      words[1] = Padded(key.data(), key.size() < 8 ? key.size() : 8);
      words[2] = key.size() > 8 ? Padded(key.data() + 8, key.size() - 8) : 0;
      words[3] = id.size() | (key.size() << 8);
      return true;
    }
    // The `n` (at most 8) bytes at `p` in a word, zero-padded; reads only those bytes, with two
    // overlapping loads instead of a loop.
    static uint64_t Padded(const char* p, size_t n) {
      if (n >= 4) {
        uint32_t low, high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + n - 4, 4);
        return uint64_t{low} | (uint64_t{high} << (8 * (n - 4)));
      }
      if (n == 0) return 0;
      const auto byte = [p](size_t i) { return uint64_t{static_cast<uint8_t>(p[i])}; };
      return byte(0) | (byte(n / 2) << (8 * (n / 2))) | (byte(n - 1) << (8 * (n - 1)));
    }
    uint64_t Hash() const {
      uint64_t h = (words[0] ^ words[3]) * 0x9e3779b97f4a7c15ull;
      h = (h ^ (h >> 29) ^ words[1]) * 0xbf58476d1ce4e5b9ull;
      h = (h ^ (h >> 32) ^ words[2]) * 0x94d049bb133111ebull;
      return h ^ (h >> 31);
    }
    bool operator==(const Key& o) const {
      return words[0] == o.words[0] && words[1] == o.words[1] && words[2] == o.words[2] &&
             words[3] == o.words[3];
    }
  };
  struct Slot {
    Key key;
    CMsgItem* item = nullptr;  // null: a free slot
  };
  void Insert(const Key& key, CMsgItem* item);

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_WORKER_FRAME_ITEM_CACHE_H_
