// A circular byte buffer that grows when a write does not fit. No lock of its own: the owner
// serialises every call (the socket's send lock).
#ifndef MSGPROXY_RUNTIME_RING_BUFFER_H_
#define MSGPROXY_RUNTIME_RING_BUFFER_H_

#include <cstdint>
#include <memory>

namespace msgproxy {

class CBSRingBuffer {
 public:
  CBSRingBuffer() = default;
  CBSRingBuffer(const CBSRingBuffer&) = delete;
  CBSRingBuffer& operator=(const CBSRingBuffer&) = delete;
  virtual ~CBSRingBuffer() = default;

  // Allocates `capacity` zeroed bytes (at most capacity - 1 are held); `grow_step` 0 never
  // grows. With `capacity_limited` a write is bounded by the capacity rather than the free
  // space (growth makes room first). Returns 1, or 0 when the allocation failed.
  int32_t Create(uint32_t capacity, uint32_t grow_step, bool capacity_limited);
  // Releases the storage; every field becomes 0.
  void Free();

  uint32_t GetUsed() const;
  uint32_t GetFree() const;
  uint32_t GetCapacity() const { return capacity_; }

  // Stores up to `length` bytes (all of them when the ring may grow); returns the number stored.
  uint32_t Write(const uint8_t* data, uint32_t length);
  // Copies up to `length` of the oldest bytes to `out`, in order; with `remove` they leave the
  // ring. Returns the number copied.
  uint32_t Read(uint8_t* out, uint32_t length, bool remove);
  // Removes up to `length` of the oldest bytes; an empty ring resets both positions to 0.
  void Skip(uint32_t length);
  // Moves the held bytes into new storage of `capacity` bytes, oldest first at index 0. 1, or
  // 0 (the ring unchanged) when the allocation failed or the new ring could not hold every
  // held byte (at most capacity - 1 fit).
  int32_t Resize(uint32_t capacity);

 private:
  std::unique_ptr<uint8_t[]> storage_;
  uint32_t capacity_ = 0;
  uint32_t grow_step_ = 0;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  bool capacity_limited_ = false;
};

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_RING_BUFFER_H_
