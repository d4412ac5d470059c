/*
 * Builds the texts of a server's commands and answers by joining fields of fixed width. Where
 * these carry a key or a record, its length in bytes goes ahead of it in four digits, so a reader
 * can cut it out without a separator. DynamicText is the exception and marks its parts with
 * control characters.
 */
#include "support/wire_texts.h"

#include <cstdio>

namespace msgproxy::test {

// Cuts as well as pads: width 4 turns "AB" into "AB" and two blanks, and "ABCDEF" into "ABCD".
std::string Field(const std::string& text, size_t width) {
  std::string field = text.substr(0, width);
  field.resize(width, ' ');
  return field;
}

std::string Number(long long value, size_t width) {
  char text[32];
  // Pads but does not cut: 42 in width 4 gives "0042", while 12345 keeps its five digits and
  // shifts the fields behind it. A minus sign counts towards the width, so -5 gives "-005".
  std::snprintf(text, sizeof(text), "%0*lld", static_cast<int>(width), value);
  return text;
}

std::string TickText(const std::string& id, int date, int index, int version,
                     const std::string& key, const std::string& record, char mark, int third) {
  // The part before the key is 47 characters long, so a key of 3 and a record of 5 bytes make 55.
  // The last parameter, `third`, is placed right behind the index.
  return "02" + Field(id, 8) + Number(date, 8) + Number(index, 8) + Number(third, 8) +
         Number(version, 4) + Number(static_cast<long long>(key.size()), 4) +
         Number(static_cast<long long>(record.size()), 4) + std::string(1, mark) + key + record;
}

std::string InstText(const std::string& id, int date, int version, const std::string& key,
                     const std::string& record, bool last) {
  // Here 30 characters precede the key; there is no index and no mark.
  return std::string(last ? "07" : "04") + Field(id, 8) + Number(date, 8) + Number(version, 4) +
         Number(static_cast<long long>(key.size()), 4) +
         Number(static_cast<long long>(record.size()), 4) + key + record;
}

std::string NewDateText(const std::string& id, int date) {
  return "01" + Field(id, 8) + Number(date, 8);
}

std::string NewDayText(const std::string& id, int date, int version) {
  return "03" + Field(id, 8) + Number(date, 8) + Number(version, 4);
}

std::string ClearText(const std::string& id, int date, int kind) {
  return "05" + Field(id, 8) + Number(date, 8) + Number(kind, 1);
}

std::string DynamicText(const std::string& id, const std::string& key,
                        const std::string& message, bool terminated) {
  // "\x07" and "4" stay separate literals because a hex escape takes in every hex digit that
  // follows it.
  std::string text = "SD3\x06" + id + "\x07" + "4\x06" + key + "\x07" + "2\x06" + message;
  if (terminated) text += "\x05";
  return text;
}

std::string RecordsAnswer(const std::string& id, int date, int next_pull_seconds, int version,
                          int first, const std::string& key,
                          const std::vector<std::string>& records) {
  std::string body = Field(id, 8) + Number(date, 8) + Number(next_pull_seconds, 4) +
                     Number(version, 4) + Number(first, 8) +
                     Number(static_cast<long long>(records.size()), 8) +
                     Number(static_cast<long long>(key.size()), 4) + key;
  for (const std::string& record : records) {
    // A record "abc" becomes eight blanks, "0003" and "abc", 15 bytes in all.
    body += Field("", 8) + Number(static_cast<long long>(record.size()), 4) + record;
  }
  return body;
}

std::string WindowAnswer(const std::string& id, int start, int end) {
  return Field(id, 8) + Number(start, 4) + Number(end, 4);
}

}  // namespace msgproxy::test
