#include "orders/tick_fields.h"

#include <cstring>

#include "orders/digit_words.h"
#include "orders/field_reader.h"

namespace msgproxy {

namespace {

// Where the fixed-width fields of a pushed record's command text start.
constexpr size_t kIdAt = 2;
constexpr size_t kDateAt = 10;
constexpr size_t kIndexAt = 18;
constexpr size_t kThirdAt = 26;
constexpr size_t kVersionAt = 34;
constexpr size_t kKeyLengthAt = 38;
constexpr size_t kRecordLengthAt = 42;
constexpr size_t kMarkAt = 46;
constexpr size_t kKeyAt = 47;

size_t Length(int32_t value) { return value > 0 ? static_cast<size_t>(value) : 0; }

// `view` (inside `base`) with blanks trimmed at both ends, as a place in `base`.
TickFields::Place TrimmedPlace(const char* base, std::string_view view) {
  while (!view.empty() && view.front() == ' ') view.remove_prefix(1);
  while (!view.empty() && view.back() == ' ') view.remove_suffix(1);
  return {static_cast<uint16_t>(view.data() - base), static_cast<uint16_t>(view.size())};
}

// Whether any byte of `word` is 0.
constexpr bool HasZeroByte(uint64_t word) {
  return ((word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull) != 0;
}

// The bytes of `text` from `at` (at most its size), at most `n`, up to the first NUL
// (FieldReader::ReadView), looked at a word at a time: these fields are short.
std::string_view ViewAt(std::string_view text, size_t at, size_t n) {
  const char* p = text.data() + at;
  if (n > text.size() - at) n = text.size() - at;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (HasZeroByte(word)) break;
  }
  while (i < n && p[i] != 0) ++i;
  return {p, i};
}

inline bool Eight(std::string_view text, size_t at, int32_t* value) {
  uint64_t word;
  std::memcpy(&word, text.data() + at, 8);
  if (!AllDigits(word, 0x0101010101010101ull)) return false;
  *value = static_cast<int32_t>(EightDigits(word));
  return true;
}

inline bool Four(std::string_view text, size_t at, int32_t* value) {
  uint32_t word;
  std::memcpy(&word, text.data() + at, 4);
  if (!AllDigits(word, 0x01010101u)) return false;
  *value = static_cast<int32_t>(FourDigits(word));
  return true;
}

// The usual frame: the whole fixed part present, an ID without NUL and nothing but digits in
// the numbers, where every read takes exactly its width (what FieldReader would give). False
// for anything else.
bool ReadUsualTick(std::string_view text, TickFields* tick) {
  if (text.size() < kKeyAt) return false;
  uint64_t id_word;
  std::memcpy(&id_word, text.data() + kIdAt, 8);
  if (HasZeroByte(id_word)) return false;
  // Read into locals and stored once all is known: `tick` stays untouched for the slow path.
  int32_t date, index, third, version, key_length, record_length;
  if (!Eight(text, kDateAt, &date) || !Eight(text, kIndexAt, &index) ||
      !Eight(text, kThirdAt, &third) || !Four(text, kVersionAt, &version) ||
      !Four(text, kKeyLengthAt, &key_length) || !Four(text, kRecordLengthAt, &record_length)) {
    return false;
  }
  tick->date = date;
  tick->index = index;
  tick->third = third;
  tick->version = version;
  tick->record_length = record_length;
  tick->mark = text[kMarkAt];
  tick->id = TrimmedPlace(text.data(), text.substr(kIdAt, 8));
  const std::string_view key = ViewAt(text, kKeyAt, Length(key_length));
  tick->key = TrimmedPlace(text.data(), key);
  const size_t record_at = kKeyAt + key.size();
  const std::string_view record = ViewAt(text, record_at, Length(record_length));
  tick->record = {static_cast<uint16_t>(record_at), static_cast<uint16_t>(record.size())};
  return true;
}

// Whether the command text (after the checksum byte) is a pushed record: its first two bytes
// are "02".
bool IsTickCommand(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && text[1] == '2';
}

}  // namespace

void ReadTickFields(FieldReader& reader, TickFields* tick) {
  const auto* base = reinterpret_cast<const char*>(reader.data());
  tick->id = TrimmedPlace(base, reader.ReadView(8));
  tick->date = reader.ReadNumber(8);
  tick->index = reader.ReadNumber(8);
  tick->third = reader.ReadNumber(8);
  tick->version = reader.ReadNumber(4);
  const size_t key_length = Length(reader.ReadNumber(4));
  tick->record_length = reader.ReadNumber(4);
  tick->mark = static_cast<char>(reader.ReadByte());
  tick->key = TrimmedPlace(base, reader.ReadView(key_length));
  const std::string_view record = reader.ReadView(Length(tick->record_length));
  tick->record = {static_cast<uint16_t>(record.data() - base),
                  static_cast<uint16_t>(record.size())};
}

bool ReadTickFields(std::string_view text, TickFields* tick) {
  if (!IsTickCommand(text)) return false;
  if (ReadUsualTick(text, tick)) return true;
  FieldReader reader;
  reader.Attach(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  reader.ReadView(2);
  ReadTickFields(reader, tick);
  return true;
}

}  // namespace msgproxy
