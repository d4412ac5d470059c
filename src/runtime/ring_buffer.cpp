/*
 * Keeps bytes in a circle between read_ (the oldest byte) and write_ (the next free slot). Equal
 * positions mean empty, so one slot stays unused to tell a full ring from an empty one. Write may
 * call Resize to make room before it copies, and Read and Skip move read_ forward.
 */
#include "runtime/ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace msgproxy {

int32_t CBSRingBuffer::Create(uint32_t capacity, uint32_t grow_step, bool capacity_limited) {
  grow_step_ = grow_step;
  capacity_limited_ = capacity_limited;
  std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[capacity]());
  if (!storage && capacity > 0) return 0;
  storage_ = std::move(storage);
  capacity_ = capacity;
  read_ = write_ = 0;
  return 1;
}

void CBSRingBuffer::Free() {
  storage_.reset();
  capacity_ = grow_step_ = read_ = write_ = 0;
  capacity_limited_ = false;
}

uint32_t CBSRingBuffer::GetUsed() const {
  if (!storage_ || capacity_ == 0) return 0;
  return (write_ + capacity_ - read_) % capacity_;
}

uint32_t CBSRingBuffer::GetFree() const {
  if (!storage_ || capacity_ == 0) return 0;
  // With capacity 8, read_ 6 and write_ 2, 4 bytes are used and (6 + 8 - 2 - 1) % 8 = 3 are free,
  // together capacity - 1.
  return (read_ + capacity_ - write_ - 1) % capacity_;
}

uint32_t CBSRingBuffer::Write(const uint8_t* data, uint32_t length) {
  if (!storage_ || capacity_ == 0 || data == nullptr || length == 0) return 0;
  if (grow_step_ != 0 && GetFree() <= length) {
    // The added steps always exceed length: 9 bytes with step 4 add 12, so the whole write fits
    // whatever was free before.
    uint64_t grown = uint64_t{capacity_} + (uint64_t{length} / grow_step_ + 1) * grow_step_;
    if (grown > UINT32_MAX || !Resize(static_cast<uint32_t>(grown))) return 0;
  }
  // A ring that cannot grow never lets a write overtake unread bytes.
  uint32_t limit = (capacity_limited_ && grow_step_ != 0) ? length : std::min(length, GetFree());
  limit = std::min(limit, capacity_);
  // Copies up to the end of the storage, then the rest from index 0: 5 bytes at write_ 6 of 8 go
  // as 2 and 3, leaving write_ at 3.
  uint32_t first = std::min(limit, capacity_ - write_);
  std::memcpy(storage_.get() + write_, data, first);
  write_ = (write_ + first) % capacity_;
  uint32_t rest = limit - first;
  if (rest > 0) {
    std::memcpy(storage_.get(), data + first, rest);
    write_ = rest;
  }
  return limit;
}

uint32_t CBSRingBuffer::Read(uint8_t* out, uint32_t length, bool remove) {
  if (!storage_ || capacity_ == 0) return 0;
  uint32_t n = std::min(length, GetUsed());
  uint32_t first = std::min(n, capacity_ - read_);
  // A null out copies nothing, yet n is still returned and, with remove, the bytes are dropped.
  if (out) {
    std::memcpy(out, storage_.get() + read_, first);
    std::memcpy(out + first, storage_.get(), n - first);
  }
  if (remove) read_ = (read_ + n) % capacity_;
  return n;
}

void CBSRingBuffer::Skip(uint32_t length) {
  uint32_t n = std::min(length, GetUsed());
  // n is also 0 when length is 0, so the positions are reset only if the ring really is empty.
  if (n == 0) {
    if (GetUsed() == 0) read_ = write_ = 0;
    return;
  }
  read_ = (read_ + n) % capacity_;
}

int32_t CBSRingBuffer::Resize(uint32_t capacity) {
  if (capacity == capacity_) return 1;
  // A ring of capacity c holds at most c - 1 bytes: a smaller ring would drop held bytes (or,
  // with exactly c of them, read as empty), so it is refused and the ring stays as it is.
  uint32_t copied = GetUsed();
  if (copied > 0 && copied >= capacity) return 0;
  std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[capacity]());
  if (!storage && capacity > 0) return 0;
  if (storage_ && capacity_ > 0) {
    uint32_t first = std::min(copied, capacity_ - read_);
    std::memcpy(storage.get(), storage_.get() + read_, first);
    std::memcpy(storage.get() + first, storage_.get(), copied - first);
  }
  storage_ = std::move(storage);
  capacity_ = capacity;
  // The bytes now lie unwrapped from index 0; the check above keeps copied below capacity, so
  // write_ is a valid index.
  read_ = 0;
  write_ = copied;
  return 1;
}

}  // namespace msgproxy
