// The fields of a pushed record frame ("02"), read at their fixed widths: ID (8, blanks
// trimmed), date (8), index (8), third (8), version (4), key length (4), record length (4), mark
// (1), key (key length, blanks trimmed), record (record length). Short, NUL-cut or non-numeric
// fields read as FieldReader reads them (an empty text or 0).
//
// The queue reads them on the posting thread, beside the checksum, so that the frame thread
// gets the numbers and the places of the texts with the frame.
#ifndef MSGPROXY_ORDERS_TICK_FIELDS_H_
#define MSGPROXY_ORDERS_TICK_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace msgproxy {

class FieldReader;

// The texts are kept as places in the command text they were read from (offset and length), so
// that the fields stay small and valid for a copy of that text. Every place lies within the
// first 47 + 9999 + 9999 bytes (the fixed part, then key and record of at most 9999 each).
struct TickFields {
  struct Place {
    uint16_t at = 0;
    uint16_t length = 0;
    std::string_view In(std::string_view text) const { return text.substr(at, length); }
  };

  int32_t date = 0;
  int32_t index = 0;
  int32_t third = 0;
  int32_t version = 0;
  int32_t record_length = 0;  // as sent: may be 0 or negative
  Place id;
  Place key;
  Place record;
  char mark = 0;
};

// Reads the fields of a pushed record from `reader`, positioned after the command; the places
// are offsets in the reader's data.
void ReadTickFields(FieldReader& reader, TickFields* tick);

// The same for a whole command text; false (and `tick` untouched) when it is not a pushed
// record (its first two bytes are not "02").
bool ReadTickFields(std::string_view text, TickFields* tick);

}  // namespace msgproxy

#endif  // MSGPROXY_ORDERS_TICK_FIELDS_H_
