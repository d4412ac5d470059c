/*
 * Appends bytes at position_ to one heap block that grows on demand. PutByte and Write work out
 * the capacity they need, with a byte spare for a terminating zero, and Reserve moves the content
 * to a larger block when the present one is too small. c_str stores that zero without advancing
 * position_, so a later append overwrites it. Pointers handed out earlier go stale once Reserve
 * replaces the block.
 */
#include "runtime/mem_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace msgproxy {

CMemBuffer::CMemBuffer(uint32_t capacity, uint32_t grow_step) : grow_step_(grow_step) {
  if (capacity != 0) {
    data_ = Alloc(capacity);
    if (!data_) throw std::bad_alloc();
    capacity_ = capacity;
  }
}

CMemBuffer::~CMemBuffer() { Free(data_); }

void CMemBuffer::Reset() {
  position_ = 0;
  length_ = 0;
}

namespace {
// position + extra as a capacity; a sum beyond 32 bits cannot be allocated.
uint32_t CapacityFor(uint32_t position, uint64_t extra) {
  uint64_t sum = uint64_t{position} + extra;
  if (sum > UINT32_MAX) throw std::bad_alloc();
  return static_cast<uint32_t>(sum);
}
}  // namespace

void CMemBuffer::PutByte(uint8_t byte) {
  Reserve(CapacityFor(position_, 2));
  data_[position_++] = byte;
  if (length_ < position_) length_ = position_;
}

void CMemBuffer::Write(const void* source, int32_t length) {
  if (length == 0 || source == nullptr) return;
  uint32_t n = length < 0 ? static_cast<uint32_t>(std::strlen(static_cast<const char*>(source)))
                          : static_cast<uint32_t>(length);
  if (n == 0) return;
  // The sum is made in 64 bits because n + 1 would wrap to 0 for n = UINT32_MAX.
  Reserve(CapacityFor(position_, uint64_t{n} + 1));
  Copy(data_ + position_, source, n);
  position_ += n;
  if (length_ < position_) length_ = position_;
}

const char* CMemBuffer::c_str() {
  Reserve(CapacityFor(position_, 1));
  data_[position_] = 0;
  return reinterpret_cast<const char*>(data_);
}

uint8_t* CMemBuffer::Alloc(uint32_t size) { return static_cast<uint8_t*>(std::malloc(size)); }

uint8_t* CMemBuffer::Realloc(uint8_t* block, uint32_t size) {
  return static_cast<uint8_t*>(std::realloc(block, size));
}

void CMemBuffer::Copy(uint8_t* destination, const void* source, uint32_t length) {
  std::memcpy(destination, source, length);
}

void CMemBuffer::Free(uint8_t* block) { std::free(block); }

void CMemBuffer::Reserve(uint32_t minimum) {
  if (minimum <= capacity_) return;
  if (grow_step_ == 0) grow_step_ = 1024;
  // Capacity 100, step 50 and minimum 201 give 250; 64 bits keep the loop from wrapping near
  // UINT32_MAX.
  uint64_t capacity = capacity_;
  while (capacity < minimum) capacity += grow_step_;
  if (capacity > UINT32_MAX) throw std::bad_alloc();
  // The old block is freed only after the new one is filled, so a failed allocation loses nothing.
  uint8_t* block = Alloc(static_cast<uint32_t>(capacity));
  if (!block) throw std::bad_alloc();
  if (data_) {
    Copy(block, data_, length_);
    Free(data_);
  }
  data_ = block;
  capacity_ = static_cast<uint32_t>(capacity);
}

}  // namespace msgproxy
