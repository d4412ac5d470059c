// A cursor over one received text, pull answer, record block or order answer. Fields are read
// one after the other at fixed widths; an order answer also has a header line of name=value
// pieces ended by CR, followed by its body. The reader never reads outside its data: a read
// past the end gives an empty text or 0 and the caller goes on with that.
//
// One reader lives for one frame or one answer, on one thread. Not copyable.
#ifndef MSGPROXY_ORDERS_FIELD_READER_H_
#define MSGPROXY_ORDERS_FIELD_READER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace msgproxy {

class FieldReader {
 public:
  FieldReader() = default;
  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;
  // Frees the data when the reader owns it.
  ~FieldReader();

  // Borrows `length` bytes at `data` (they must outlive the reader's use of them). Any data
  // owned before is freed, the header map and body are cleared and the position is 0.
  void Attach(const uint8_t* data, size_t length);
  // As above, but the reader owns `data` from now on and frees it on destruction.
  void Attach(std::unique_ptr<uint8_t[]> data, size_t length);

  // Up to `n` bytes from the position, stopping early at a NUL byte or at the end; the
  // position advances by the bytes taken (not past the NUL). Nothing taken gives "".
  std::string ReadText(size_t n);
  // The same bytes as ReadText, without copying: the view points into the data and stays valid
  // while the data does.
  std::string_view ReadView(size_t n);
  // Exactly the next `n` bytes (fewer at the end of the data), NUL bytes included; the
  // position moves past them. For fields whose length the data declares.
  std::string_view ReadBytes(size_t n);
  // ReadView(n) read as a decimal number (blanks, then digits up to the first non-digit; the
  // wire writes numbers as digits only, so a sign reads as not numeric); empty or not numeric
  // gives 0. Allocates nothing.
  int32_t ReadNumber(size_t n);
  // A number field that must be whole: `n` bytes left, optional blanks, then at least one digit
  // and nothing but digits to the field's end. True with the value; false otherwise (the
  // position then moves past what was there of the field, at most `n` bytes).
  bool ReadDigits(size_t n, int32_t* value);
  // The byte at the position (NUL included), advancing by 1; 0 at the end, without advancing.
  uint8_t ReadByte();
  // The bytes from the position up to the first NUL or the end; the position moves past them.
  std::string ReadRest();
  // The first two characters of the data (from its start, whatever the position), fewer when a
  // NUL or the end comes first. The position is unchanged.
  std::string PeekCommand() const;

  // Reads the header line: the bytes before the first CR of the data, cut at ";" (empty pieces
  // dropped), each piece split at its first "=" into name and value (pieces without "=" are
  // skipped; a later name replaces an earlier one). The body starts after the CR and an LF that
  // directly follows it. Returns 1, or 0 (map and body left empty) when the data has no CR.
  int32_t ParseHeaderLine();
  // The header map's value for `name`, or "" when absent; with `remove` 1 a found entry is
  // removed from the map.
  std::string GetField(std::string_view name, int32_t remove);
  // Appends every header map entry to `list` as two texts, name then value, in the map's order
  // (sorted by name, not the order of the line).
  void CopyFields(std::vector<std::string>* list) const;
  // With `copy` 1: a new[] copy of the body that the caller owns and delete[]s, or null when
  // there is no body (or the copy cannot be allocated). With `copy` 0: the body inside the
  // reader's data (not owned, valid while the data is), or null.
  uint8_t* DetachBody(int32_t copy);

  const uint8_t* data() const { return data_; }
  size_t length() const { return length_; }
  size_t position() const { return position_; }
  size_t remaining() const { return length_ - position_; }
  // 1 when the reader only borrows its data, 0 when it owns it.
  int32_t borrowed() const { return owned_ ? 0 : 1; }
  // The bytes after the header line (null and 0 before ParseHeaderLine or when there is none).
  const uint8_t* body() const { return body_; }
  size_t body_length() const { return body_length_; }

 private:
  void Reset();

  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
  size_t position_ = 0;
  std::unique_ptr<uint8_t[]> owned_;  // holds data_ when the reader owns it, else null
  std::map<std::string, std::string, std::less<>> fields_;  // the header map
  const uint8_t* body_ = nullptr;
  size_t body_length_ = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_ORDERS_FIELD_READER_H_
