/*
 * Builds the text of each command by joining a two-character code with its fields. Most commands
 * use fixed-width fields made by FixedId and FixedNumber, so a reader finds each one by its
 * offset; the challenge, login result and dynamic texts use separators instead. Keys and records
 * are appended raw, and the length fields before them mark where each ends.
 */
#include "tools/sim/data_frames.h"

#include <cstdio>

namespace msgproxy::sim {

std::string FixedNumber(long long value, int width) {
  if (value < 0) value = 0;
  char text[32];
  // The width is passed through the `*`: 93005 at width 8 gives "00093005". The buffer holds any
  // long long, but the width must stay below 32, because the returned length is used as the size
  // of the copy.
  int n = std::snprintf(text, sizeof(text), "%0*lld", width, value);
  return std::string(text, static_cast<size_t>(n));
}

std::string FixedId(std::string_view id) {
  std::string field(id.substr(0, 8));
  field.resize(8, ' ');
  return field;
}

std::string LoginResultText(int code, std::string_view key_echo) {
  std::string text = "D1" + FixedNumber(code, 2);
  text += key_echo;
  return text;
}

std::string ChallengeText(int version, std::string_view server_time,
                          std::string_view encrypted_phrase, std::string_view hash) {
  std::string text = "SC" + std::to_string(version) + ";";
  text += server_time;
  text += ';';
  text += encrypted_phrase;
  text += ';';
  text += hash;
  return text;
}

std::string LoginNewResultText(int version, std::string_view server_time, int code) {
  std::string text = "SR" + std::to_string(version) + ";";
  text += server_time;
  text += ';';
  text += std::to_string(code);
  return text;
}

std::string AliveText(std::string_view hhmmss) {
  std::string text = "D2";
  text += hhmmss.substr(0, 6);
  return text;
}

std::string NewDateText(std::string_view id, int date) {
  return "01" + FixedId(id) + FixedNumber(date, 8);
}

// The fields before the mark take 2+8+8+8+8+4+4+4 = 46 characters, so the mark is at offset 46 and
// the key starts at 47. Key and record must stay below 10000 bytes each, or their length field
// grows and shifts what follows.
std::string TickText(std::string_view id, int date, int index, int third, int version,
                     std::string_view key, std::string_view record, char mark) {
  std::string text = "02" + FixedId(id) + FixedNumber(date, 8) + FixedNumber(index, 8) +
                     FixedNumber(third, 8) + FixedNumber(version, 4) +
                     FixedNumber(static_cast<long long>(key.size()), 4) +
                     FixedNumber(static_cast<long long>(record.size()), 4);
  text += mark;
  text += key;
  text += record;
  return text;
}

std::string NewDayText(std::string_view id, int date, int version) {
  return "03" + FixedId(id) + FixedNumber(date, 8) + FixedNumber(version, 4);
}

// Unlike TickText there is no index, time or mark, so the key starts at offset 30.
std::string InstText(bool last, std::string_view id, int date, int version, std::string_view key,
                     std::string_view record) {
  std::string text = (last ? "07" : "04") + FixedId(id) + FixedNumber(date, 8) +
                     FixedNumber(version, 4) + FixedNumber(static_cast<long long>(key.size()), 4) +
                     FixedNumber(static_cast<long long>(record.size()), 4);
  text += key;
  text += record;
  return text;
}

std::string ClearText(std::string_view id, int date, int kind) {
  // The remainder keeps the field at one digit: kind 12 is written as 2.
  return "05" + FixedId(id) + FixedNumber(date, 8) + FixedNumber(kind % 10, 1);
}

std::string DynamicText(std::string_view id, std::string_view key, std::string_view message) {
  std::string text = "SD3\x06";
  text += id;
  // The literals are split because a hex escape takes every hex digit after it: "\x074" would be
  // read as one escape, not as BEL and the tag "4".
  text +=
      "\x07"
      "4\x06";
  text += key;
  text +=
      "\x07"
      "2\x06";
  text += message;
  text += '\x05';
  return text;
}

}  // namespace msgproxy::sim
