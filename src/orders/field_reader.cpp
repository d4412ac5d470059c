/*
 * Reads a byte buffer through one position. Each read clamps its width to the bytes left, so
 * position_ never passes length_ and length_ - position_ cannot wrap. Text reads stop at a NUL
 * without consuming it, so after a short field the next read starts on that NUL. The header part
 * works from the start of the data whatever the position: ParseHeaderLine fills the map and the
 * body, which GetField, CopyFields and DetachBody then serve. Both Attach forms drop all of that
 * state first.
 */
#include "orders/field_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/text_codecs.h"
#include "orders/digit_words.h"

namespace msgproxy {

namespace {

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;

// Bytes at `p` up to the first NUL among the first `n` (n when there is none).
size_t LengthToNul(const uint8_t* p, size_t n) {
  if (n <= 16) {  // fixed-width fields: a plain loop beats the call
    size_t i = 0;
    while (i < n && p[i] != 0) ++i;
    return i;
  }
  const void* nul = std::memchr(p, 0, n);
  return nul == nullptr ? n : static_cast<size_t>(static_cast<const uint8_t*>(nul) - p);
}

}  // namespace

FieldReader::~FieldReader() = default;

void FieldReader::Reset() {
  owned_.reset();
  fields_.clear();
  body_ = nullptr;
  body_length_ = 0;
  position_ = 0;
}

void FieldReader::Attach(const uint8_t* data, size_t length) {
  // Reset frees a block owned before, so `data` must not point into it. A null `data` counts as
  // length 0 whatever `length` says, and the reads then find nothing.
  Reset();
  data_ = data;
  length_ = data == nullptr ? 0 : length;
}

void FieldReader::Attach(std::unique_ptr<uint8_t[]> data, size_t length) {
  Reset();
  owned_ = std::move(data);
  data_ = owned_.get();
  length_ = data_ == nullptr ? 0 : length;
}

std::string_view FieldReader::ReadView(size_t n) {
  const uint8_t* start = data_ + position_;
  const size_t taken = LengthToNul(start, std::min(n, length_ - position_));
  position_ += taken;
  return {reinterpret_cast<const char*>(start), taken};
}

std::string FieldReader::ReadText(size_t n) { return std::string(ReadView(n)); }

std::string_view FieldReader::ReadBytes(size_t n) {
  const size_t taken = std::min(n, length_ - position_);
  const auto* start = reinterpret_cast<const char*>(data_ + position_);
  position_ += taken;
  return {start, taken};
}

bool FieldReader::ReadDigits(size_t n, int32_t* value) {
  const std::string_view field = ReadBytes(n);
  if (field.size() != n) return false;
  size_t i = 0;
  while (i < n && field[i] == ' ') ++i;
  if (i == n) return false;
  int64_t number = 0;
  for (; i < n; ++i) {
    const uint32_t digit = static_cast<uint32_t>(static_cast<uint8_t>(field[i])) - '0';
    if (digit > 9) return false;
    number = number * 10 + digit;
    // Checked after each digit, so the 64-bit sum cannot overflow however wide the field is:
    // 2147483647 passes, 2147483648 fails on its last digit. `*value` is written only on success.
    if (number > INT32_MAX) return false;
  }
  *value = static_cast<int32_t>(number);
  return true;
}

int32_t FieldReader::ReadNumber(size_t n) {
  const size_t available = std::min(n, length_ - position_);
  const uint8_t* start = data_ + position_;
  // The usual fields: nothing but digits, too short to overflow; eight and four digits are read
  // a word at a time. Anything else takes the general conversion.
  if (available == n && n == 8) {
    uint64_t word;
    std::memcpy(&word, start, 8);
    // EightDigits is right only for digits, hence the test. When it fails, position_ has not
    // moved, so the general conversion at the end reads the same bytes again; the two branches
    // below rely on this too.
    if (AllDigits(word, 0x0101010101010101ull)) {
      position_ += 8;
      return static_cast<int32_t>(EightDigits(word));
    }
  } else if (available == n && n == 4) {
    uint32_t word;
    std::memcpy(&word, start, 4);
    if (AllDigits(word, 0x01010101u)) {
      position_ += 4;
      return static_cast<int32_t>(FourDigits(word));
    }
  } else if (available == n && n <= 9) {
    // Nine digits give at most 999999999, which fits an int32_t, so the loop needs no overflow
    // check.
    int32_t value = 0;
    size_t i = 0;
    for (; i < n; ++i) {
      const uint32_t digit = static_cast<uint32_t>(start[i]) - '0';
      if (digit > 9) break;
      value = value * 10 + static_cast<int32_t>(digit);
    }
    if (i == n) {
      position_ += n;
      return value;
    }
  }
  return ParseDigits(ReadView(n));
}

uint8_t FieldReader::ReadByte() {
  if (position_ >= length_) return 0;
  return data_[position_++];
}

std::string FieldReader::ReadRest() { return ReadText(length_ - position_); }

std::string FieldReader::PeekCommand() const {
  const size_t taken = LengthToNul(data_, std::min<size_t>(2, length_));
  if (taken == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(data_), taken);
}

int32_t FieldReader::ParseHeaderLine() {
  fields_.clear();
  body_ = nullptr;
  body_length_ = 0;
  if (length_ == 0) return 0;
  const void* cr = std::memchr(data_, kCr, length_);
  if (cr == nullptr) return 0;
  const size_t line_length = static_cast<size_t>(static_cast<const uint8_t*>(cr) - data_);
  // With the data "A=1", CR, LF, "xy" the line length is 3, body_start goes from 4 to 5 over the
  // LF, and the body is the 2 bytes left. When nothing follows, body_ stays null, though the
  // result is still 1.
  size_t body_start = line_length + 1;
  if (body_start < length_ && data_[body_start] == kLf) ++body_start;
  if (body_start < length_) {
    body_ = data_ + body_start;
    body_length_ = length_ - body_start;
  }
  const std::string_view line(reinterpret_cast<const char*>(data_), line_length);
  for (const std::string& piece : SplitText(line, ';')) {
    const size_t equals = piece.find('=');
    if (equals == std::string::npos) continue;
    // Only the first "=" cuts: "a=b=c" gives the name "a" and the value "b=c".
    fields_.insert_or_assign(piece.substr(0, equals), piece.substr(equals + 1));
  }
  return 1;
}

std::string FieldReader::GetField(std::string_view name, int32_t remove) {
  auto it = fields_.find(name);
  if (it == fields_.end()) return std::string();
  if (remove != 1) return it->second;
  // Moved out before the erase, which destroys the entry.
  std::string value = std::move(it->second);
  fields_.erase(it);
  return value;
}

void FieldReader::CopyFields(std::vector<std::string>* list) const {
  for (const auto& [name, value] : fields_) {
    list->push_back(name);
    list->push_back(value);
  }
}

uint8_t* FieldReader::DetachBody(int32_t copy) {
  if (body_ == nullptr) return nullptr;
  // The reader's data is never written through the plain pointer; the caller gets the same
  // access that the attaching owner had.
  if (copy != 1) return const_cast<uint8_t*>(body_);
  // body_ is set only when at least one byte follows the line, so the size here is never 0.
  auto* block = new (std::nothrow) uint8_t[body_length_];
  if (block != nullptr) std::memcpy(block, body_, body_length_);
  return block;
}

}  // namespace msgproxy
