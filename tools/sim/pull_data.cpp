/*
 * Builds the text answers of the pull-data service from the market's state. A request target is
 * split into decoded name/value pairs, the kind in "x" picks the branch, and the result is either
 * fixed-width fields joined without separators or a refusal text starting with "RC". Since the
 * fields carry no names, a reader finds them by offset alone, and OvercountRecordAnswer relies on
 * the same offsets to patch a finished record block. The functions keep no state between calls.
 */
#include "tools/sim/pull_data.h"

#include "crypto/text_codecs.h"
#include "tools/sim/data_frames.h"

namespace msgproxy::sim {

namespace {

// Gives -1 for a character that is not a hex digit, which PercentDecode uses to recognise a broken
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The HTTP status stays at its default of 200, so a client recognises a refusal by the "RC" prefix
// of the body, as OvercountRecordAnswer does too.
HttpAnswer Refusal(int code, std::string_view reason) {
  HttpAnswer answer;
  answer.body = "RC" + FixedNumber(code, 2) + " ";
  answer.body += reason;
  return answer;
}

// `first` is a 1-based index. With 10 records held, first 8 and count 5, 3 records are available
// and 3 are sent; with first 12 nothing is available, and the head still goes out with index 12
// and count 0.
HttpAnswer RecordBlock(const MarketConnection& connection, const MarketKey& key, int client_date,
                       int client_version, int first, int count, int pull_seconds) {
  const int held = static_cast<int>(key.records.size());
  // A client on another date or version holds indexes of a different series, so its range is
  // dropped. Count 0 then selects all records through the `n` computation below.
  if (client_date != connection.date || client_version != connection.version) {
    first = 1;
    count = 0;
  }
  if (first < 1) first = 1;
  int available = held - first + 1;
  if (available < 0) available = 0;
  // Capping `n` at `available` keeps the index `first - 1 + i` in the loop inside key.records.
  int n = (count <= 0 || count > available) ? available : count;
  HttpAnswer answer;
  std::string& body = answer.body;
  // The order and widths here are mirrored by the offsets in OvercountRecordAnswer: the first
  // index starts at byte 24, the count at 32 and the key's length at 40. Changing a field means
  // changing those constants as well.
  body = FixedId(connection.id) + FixedNumber(connection.date, 8) + FixedNumber(pull_seconds, 4) +
         FixedNumber(connection.version, 4) + FixedNumber(first, 8) + FixedNumber(n, 8) +
         FixedNumber(static_cast<long long>(key.setup.key.size()), 4) + key.setup.key;
  for (int i = 0; i < n; ++i) {
    const std::string& record = key.records[static_cast<size_t>(first - 1 + i)];
    // Each record is preceded by its index and its length, so its text may contain any bytes
    // without an end mark.
    body += FixedNumber(first + i, 8);
    body += FixedNumber(static_cast<long long>(record.size()), 4);
    body += record;
  }
  return answer;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the very end is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%41" this gives 4 * 16 + 1 = 65, the letter "A". The loop's own increment passes
        // the "%", and the line below passes the two digits.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Without a "?" find gives npos and substr returns the whole target. The view points into the
// caller's text and lives no longer than that.
std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::map<std::string, std::string> ParseQuery(std::string_view target) {
  std::map<std::string, std::string> query;
  size_t mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    // The split at "&" and "=" comes before decoding, so an encoded separator stays part of its
    // value: "a=1%262" yields the value "1&2".
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // The first "=" divides the pair, so "a=b=c" has the value "b=c". A pair without "=" becomes a
    // name with an empty value.
    size_t eq = pair.find('=');
    std::string name = PercentDecode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
    query[name] = value;
  }
  return query;
}

HttpAnswer AnswerPullData(const CMarket& market, std::string_view target, int pull_seconds) {
  auto query = ParseQuery(target);
  // The returned pointers refer into `query`, which stays unchanged for the rest of the call, and
  // null means the field is absent.
  auto field = [&query](const char* name) -> const std::string* {
    auto it = query.find(name);
    return it == query.end() ? nullptr : &it->second;
  };
  const std::string* kind = field("x");
  const std::string* id = field("a");
  if (kind == nullptr || id == nullptr) return Refusal(3, "bad request");
  const MarketConnection* connection = market.FindConnection(*id);
  // The connection is tested for null inside the cases, so an unknown kind is answered with code 4
  // even when the ID is unknown as well.
  switch (ParseDecimal(*kind)) {
    case 1: {
      const std::string* key = field("c");
      if (key == nullptr) return Refusal(3, "bad request");
      if (connection == nullptr) return Refusal(1, "unknown ID");
      const MarketKey* market_key = market.FindKey(*id, *key);
      if (market_key == nullptr) return Refusal(2, "unknown Key");
      // A missing number counts as 0. For "e" that becomes index 1 and for "f" it means all
      // records, while a missing "b" or "d" is compared as 0 with the market's date or version.
      auto number = [&field](const char* name) {
        const std::string* text = field(name);
        return text == nullptr ? 0 : ParseDecimal(*text);
      };
      return RecordBlock(*connection, *market_key, number("b"), number("d"), number("e"),
                         number("f"), pull_seconds);
    }
    case 2: {
      if (connection == nullptr) return Refusal(1, "unknown ID");
      HttpAnswer answer;
      answer.body = FixedId(connection->id) + FixedNumber(connection->date, 8) +
                    FixedNumber(connection->version, 4);
      return answer;
    }
    case 3: {
      if (connection == nullptr) return Refusal(1, "unknown ID");
      HttpAnswer answer;
      answer.body = FixedId(connection->id) + FixedNumber(connection->window_start, 4) +
                    FixedNumber(connection->window_end, 4);
      return answer;
    }
    default:
      return Refusal(4, "unknown kind");
  }
}

void OvercountRecordAnswer(int extra, HttpAnswer* answer) {
  // A record block's head: ID, date, seconds and version (24 bytes), first index, count.
  constexpr size_t kCountAt = 32;
  // The head ends after the key's 4-digit length (32 + 8 + 4). Answers of kind 2 and 3 are shorter
  // than this and so are left alone.
  constexpr size_t kHeadSize = 44;
  std::string& body = answer->body;
  if (body.size() < kHeadSize || body.compare(0, 2, "RC") == 0) return;
  const std::string count = body.substr(kCountAt, 8);
  // With eight digits guaranteed, std::stoi neither throws nor overflows an int.
  if (count.find_first_not_of("0123456789") != std::string::npos) return;
  // Rewriting the count in place keeps the width, so nothing after it moves: "00000003" with extra
  // 2 becomes "00000005".
  body.replace(kCountAt, 8, FixedNumber(std::stoi(count) + extra, 8));
}

}  // namespace msgproxy::sim
