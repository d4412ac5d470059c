// A growable array of trivially copyable values on malloc and realloc: growing keeps the
// contents in place when the allocator can extend the block, and moves large blocks by
// remapping their pages instead of copying them. Appending a value is a bounds check and a
// store. Out of memory throws std::bad_alloc and leaves the buffer as it was.
#ifndef MSGPROXY_STORE_POD_BUFFER_H_
#define MSGPROXY_STORE_POD_BUFFER_H_

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace msgproxy {

template <typename T>
class PodBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "values are moved as bytes");

 public:
  PodBuffer() = default;
  PodBuffer(const PodBuffer&) = delete;
  PodBuffer& operator=(const PodBuffer&) = delete;
  ~PodBuffer() { std::free(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  // Values that fit before the buffer must grow.
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void clear() { size_ = 0; }
  // Drops the values from `n` on (n <= size()).
  void shrink_to(size_t n) { size_ = n; }
  void push_back(const T& value) {
    if (size_ == capacity_) Reserve(size_ + 1);
    data_[size_++] = value;
  }
  // Appends `n` values copied from `values` (which may lie in this buffer).
  void append(const T* values, size_t n) {
    if (n == 0) return;
    if (capacity_ - size_ < n) {
      const bool inside = values >= data_ && values < data_ + size_;
      const size_t at = inside ? static_cast<size_t>(values - data_) : 0;
      Reserve(size_ + n);
      if (inside) values = data_ + at;
    }
    std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
  }
  // Appends copies of `value` until size() == n.
  void resize(size_t n, const T& value) {
    if (n <= size_) {
      size_ = n;
      return;
    }
    if (n > capacity_) Reserve(n);
    for (size_t i = size_; i < n; ++i) data_[i] = value;
    size_ = n;
  }
  // Room for `n` values at least, growing by doubling.
  void Reserve(size_t n) {
    if (n <= capacity_) return;
    if (n > kMaxCapacity) throw std::bad_alloc();
    size_t grown = capacity_ < kMinCapacity ? kMinCapacity : capacity_;
    while (grown < n) grown = grown > kMaxCapacity / 2 ? kMaxCapacity : 2 * grown;
    void* moved = std::realloc(data_, grown * sizeof(T));
    if (moved == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(moved);
    capacity_ = grown;
  }
  void swap(PodBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  static constexpr size_t kMinCapacity = 64 / sizeof(T) > 0 ? 64 / sizeof(T) : 1;
  static constexpr size_t kMaxCapacity = static_cast<size_t>(-1) / 2 / sizeof(T);

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_STORE_POD_BUFFER_H_
