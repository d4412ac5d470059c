/*
 * Independent text helpers: Base64 in both directions, splitting and joining of lists, a time
 * conversion and number parsing that clamps instead of overflowing. The Base64 functions with an
 * out pointer return 1 on success, or 0 with the output untouched when they refuse their
 * arguments.
 */
#include "crypto/text_codecs.h"

#include <climits>
#include <ctime>

namespace msgproxy {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int32_t Base64Encode(const uint8_t* data, size_t length, std::string* out) {
  if (data == nullptr || out == nullptr) return 0;
  std::string text;
  text.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
    text += kAlphabet[v & 63];
  }
  // One byte left over fills the first character and the top 2 bits of the second. The byte 0x41
  // gives the values 16 and 16, so "QQ==".
  if (length - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += "==";
  } else if (length - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
    text += '=';
  }
  *out = std::move(text);
  return 1;
}

std::string Base64Encode(std::string_view bytes) {
  std::string text;
  // A default-constructed view has null data and is refused, but `text` is then still empty, which
  // is also the encoding of no bytes.
  Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &text);
  return text;
}

int32_t Base64Decode(std::string_view text, uint8_t* out, size_t* length) {
  if (text.data() == nullptr || out == nullptr || length == nullptr) return 0;
  // Four characters yield at most 3 bytes, so this one test covers all the writes below.
  if (*length < text.size()) return 0;
  size_t written = 0;
  uint32_t group = 0;
  int count = 0;
  for (unsigned char c : text) {
    int v = DecodeChar(c);
    // Padding is skipped here like any other foreign character, so "=" does not end the text.
    if (v < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out[written++] = static_cast<uint8_t>(group >> 16);
      out[written++] = static_cast<uint8_t>(group >> 8);
      out[written++] = static_cast<uint8_t>(group);
      group = 0;
      count = 0;
    }
  }
  // Two leftover characters hold 12 bits: "QQ" makes the group 16 * 64 + 16 = 1040, and 1040 >> 4
  // is 65, the byte 0x41. Three hold 18 bits, of which the low 2 are dropped. A single leftover
  // character gives no byte and no failure.
  if (count == 2) {
    out[written++] = static_cast<uint8_t>(group >> 4);
  } else if (count == 3) {
    out[written++] = static_cast<uint8_t>(group >> 10);
    out[written++] = static_cast<uint8_t>(group >> 2);
  }
  *length = written;
  return 1;
}

// Empty pieces are left out: "a;;b;" split at ';' gives "a" and "b". `out` is cleared first, so
// `text` must not view a string stored in it.
void SplitText(std::string_view text, std::vector<std::string>* out, char separator) {
  out->clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out->emplace_back(text.substr(start, end - start));
    // When no separator was left, this moves `start` past the size and ends the loop.
    start = end + 1;
  }
}

std::vector<std::string> SplitText(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  SplitText(text, &pieces, separator);
  return pieces;
}

// Base "x", list {"a", "1", "b", "2"}, separator '&' and tail "z" give "x&a=1&b=2z": no separator
// goes before the tail. A list of odd length is left out whole, giving just base and tail.
std::string JoinPairs(std::string_view base, const std::vector<std::string>& list, char separator,
                      std::string_view tail) {
  std::string line(base);
  if (list.size() >= 2 && list.size() % 2 == 0) {
    if (!line.empty()) line += separator;
    for (size_t i = 0; i < list.size(); i += 2) {
      if (i > 0) line += separator;
      line += list[i];
      line += '=';
      line += list[i + 1];
    }
  }
  line += tail;
  return line;
}

// mktime reads the UTC fields as local time, so the result is `utc_seconds` minus the process
// zone's offset plus 28800. In a UTC+8 process that is `utc_seconds` itself; in a UTC process it
// is 28800 more.
int64_t ServerTimeOf(int64_t utc_seconds) {
  std::time_t t = static_cast<std::time_t>(utc_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return utc_seconds + 28800;
  // Lets mktime decide whether daylight saving time applies to these fields.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) + 28800;
}

int64_t ServerNow() { return ServerTimeOf(static_cast<int64_t>(std::time(nullptr))); }

namespace {

// Skips leading white space and stops at the first character that is not a digit: "12ab" gives 12,
// and a text without digits gives 0.
int32_t ParseNumber(std::string_view text, bool signed_text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (signed_text && i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i++] == '-';
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // The cap after each digit keeps `value` from overflowing however long the text is. It sits
    // one above INT32_MAX so that "-2147483648" still reaches INT32_MIN; without the minus sign
    // the same value is clamped to INT32_MAX below.
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t ParseDecimal(std::string_view text) { return ParseNumber(text, true); }

// A sign counts as a non-digit here, so "-5" gives 0.
int32_t ParseDigits(std::string_view text) { return ParseNumber(text, false); }

}  // namespace msgproxy
