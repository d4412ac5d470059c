// A growable byte buffer for texts assembled piece by piece; read as a zero-terminated text.
#ifndef MSGPROXY_RUNTIME_MEM_BUFFER_H_
#define MSGPROXY_RUNTIME_MEM_BUFFER_H_

#include <cstdint>
#include <string_view>

namespace msgproxy {

class CMemBuffer {
 public:
  // Allocates `capacity` bytes at once when it is not 0; grows in whole steps of `grow_step`
  // (1024 when 0). Throws std::bad_alloc when growth fails (content kept).
  CMemBuffer(uint32_t capacity = 0, uint32_t grow_step = 0);
  CMemBuffer(const CMemBuffer&) = delete;
  CMemBuffer& operator=(const CMemBuffer&) = delete;
  virtual void Reset();
  virtual ~CMemBuffer();

  // Appends one byte.
  void PutByte(uint8_t byte);
  // Appends `length` bytes; a negative length appends the zero-terminated text `source`.
  void Write(const void* source, int32_t length);

  uint8_t* data() const { return data_; }
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t position() const { return position_; }
  // The content as text; a terminating zero always fits at position().
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), length_}; }
  // Stores a zero at position() (room is guaranteed) and returns the text.
  const char* c_str();

 protected:
  virtual uint8_t* Alloc(uint32_t size);
  virtual uint8_t* Realloc(uint8_t* block, uint32_t size);
  virtual void Copy(uint8_t* destination, const void* source, uint32_t length);
  virtual void Free(uint8_t* block);
  virtual void Reserve(uint32_t minimum);

 private:
  uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
  uint32_t grow_step_ = 0;
  uint32_t position_ = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_MEM_BUFFER_H_
