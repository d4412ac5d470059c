/*
 * Checks the text helpers one by one: Base64 in both directions, splitting and joining of
 * separated texts, the server clock and decimal parsing. Most tests walk a table of inputs and
 * expected results, with a trace that tells which row failed. The Base64 tests decode through one
 * helper that supplies the buffer, and the clock tests set the local time zone first, because the
 * results depend on it.
 */
#include "crypto/text_codecs.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/scoped_time_zone.h"

namespace msgproxy {
namespace {

using Pieces = std::vector<std::string>;

// Decodes `text` into a buffer as long as the text; "<failed>" when the call fails.
std::string Decode(std::string_view text) {
  // Base64Decode refuses a buffer shorter than its text, even if the bytes would fit. The length
  // goes in as the capacity and comes back as the number of bytes written, hence the resize.
  std::string out(text.size(), '\0');
  size_t length = out.size();
  if (Base64Decode(text, reinterpret_cast<uint8_t*>(out.data()), &length) != 1) {
    return "<failed>";
  }
  out.resize(length);
  return out;
}

TEST(Base64Test, EncodeTable) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},  // one byte: two characters and "=="
      {"fo", "Zm8="},
      {"foo", "Zm9v"},  // three bytes: four characters, no "="
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xfb\xff", "+/8="},
      {"\xff\xff\xff", "////"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Old content shows that the result replaces the text instead of being appended to it.
    std::string out = "old";
    ASSERT_EQ(1,
              Base64Encode(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &out));
    EXPECT_EQ(c.text, out);
    // Each started group of three bytes gives four characters: 4 bytes make (4 + 2) / 3 = 2 groups
    // and 8 characters.
    EXPECT_EQ((c.bytes.size() + 2) / 3 * 4, out.size());
    EXPECT_EQ(c.text, Base64Encode(c.bytes));
  }
}

TEST(Base64Test, EncodeOfAMissingInputFailsAndLeavesTheOutputAlone) {
  std::string out = "unchanged";
  EXPECT_EQ(0, Base64Encode(nullptr, 3, &out));
  EXPECT_EQ("unchanged", out);
}

TEST(Base64Test, EveryByteValueSurvivesTheRoundTrip) {
  std::string bytes;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  }
  // Steps of 7 leave the remainders 0, 1 and 2 in turn when divided by 3, so lengths with no
  // padding, two "=" and one "=" are all met.
  for (size_t n = 0; n <= bytes.size(); n += 7) {
    std::string part = bytes.substr(0, n);
    std::string text = Base64Encode(part);
    EXPECT_EQ(std::string::npos,
              text.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
    EXPECT_EQ(part, Decode(text)) << n;
  }
}

TEST(Base64Test, DecodeTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string bytes;
  };
  // Padding does not end the text. "Zg==Zg==" is read as "ZgZg", whose four 6-bit values join into
  // the three bytes 66 06 60, not into "f" twice. A single leftover character holds only 6 bits,
  // too few for a byte, and is dropped.
  const Case cases[] = {
      {"plain", "Zm9vYmFy", "foobar"},
      {"padded one byte", "Zg==", "f"},
      {"padded two bytes", "Zm8=", "fo"},
      {"a final run of two characters gives one byte", "Zm9vYg", "foob"},
      {"a final run of three characters gives two bytes", "Zm9vYmE", "fooba"},
      {"a single final character gives nothing", "Zm9vY", "foo"},
      {"blanks between characters", " Zm9v YmFy ", "foobar"},
      {"CR LF line breaks", "Zm9v\r\nYmFy\r\n", "foobar"},
      {"tabs and LF", "Zm\t9v\nYm\tFy", "foobar"},
      {"other characters are skipped", "Zm*9v!Ym-Fy", "foobar"},
      {"padding in the middle is skipped", "Zg==Zg==", "\x66\x06\x60"},
      {"empty text", "", ""},
      {"only padding and blanks", "== \r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bytes, Decode(c.text));
  }
}

TEST(Base64Test, DecodeWithAndWithoutBlanksGivesTheSameBytes) {
  std::string bytes;
  for (int b = 0; b < 100; ++b) bytes += static_cast<char>(b * 37);
  std::string text = Base64Encode(bytes);
  std::string broken;
  for (size_t i = 0; i < text.size(); ++i) {
    broken += text[i];
    // Neither 5 nor 19 is a multiple of 4, so the breaks fall at changing places inside the groups
    // of four characters, and the decoder has to carry a partial group across them.
    if (i % 5 == 4) broken += ' ';
    if (i % 19 == 18) broken += "\r\n";
  }
  EXPECT_EQ(bytes, Decode(text));
  EXPECT_EQ(bytes, Decode(broken));
}

TEST(Base64Test, DecodeRefusesMissingArgumentsAndAShortBuffer) {
  uint8_t out[16] = {};
  size_t length = sizeof(out);
  // A default view has a null data pointer and counts as missing, while the empty text in the
  // table above has a pointer and decodes to nothing with success.
  EXPECT_EQ(0, Base64Decode(std::string_view(), out, &length)) << "missing text";
  EXPECT_EQ(0, Base64Decode("Zm9v", nullptr, &length)) << "missing buffer";
  EXPECT_EQ(0, Base64Decode("Zm9v", out, nullptr)) << "missing length";
  length = 3;  // enough for the 3 bytes, but shorter than the text
  EXPECT_EQ(0, Base64Decode("Zm9v", out, &length));
  EXPECT_EQ(3u, length) << "the length is left alone on failure";
  // Four is the length of the text and so the smallest capacity accepted; the call then lowers it
  // to the 3 bytes written.
  length = 4;
  EXPECT_EQ(1, Base64Decode("Zm9v", out, &length));
  EXPECT_EQ(3u, length);
  EXPECT_EQ(0, std::string(reinterpret_cast<char*>(out), 3).compare("foo"));
}

TEST(SplitTextTest, Table) {
  struct Case {
    std::string text;
    char separator;
    Pieces pieces;
  };
  // Empty pieces are dropped wherever they occur, so a text of separators alone gives an empty
  // list. Blanks are kept as part of their piece.
  const Case cases[] = {
      {";x", ';', {"x"}},
      {"x;", ';', {"x"}},
      {"a;b", ';', {"a", "b"}},
      {"a;;b;", ';', {"a", "b"}},
      {";;", ';', {}},
      {";", ';', {}},
      {"", ';', {}},
      {"whole", ';', {"whole"}},
      {"Code=0;;SID=7;", ';', {"Code=0", "SID=7"}},
      {"host:8080:key", ':', {"host", "8080", "key"}},
      {"a;b", ':', {"a;b"}},
      {" a ; b ", ';', {" a ", " b "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" at '" + c.separator + "'");
    Pieces out = {"left", "over"};
    SplitText(c.text, &out, c.separator);
    EXPECT_EQ(c.pieces, out) << "the list is emptied first";
    EXPECT_EQ(c.pieces, SplitText(c.text, c.separator));
  }
}

TEST(JoinPairsTest, Table) {
  struct Case {
    const char* name;
    std::string base;
    Pieces list;
    char separator;
    std::string tail;
    std::string line;
  };
  // The list alternates names and values, and an odd count drops the whole list, not just the last
  // name. The base is followed by a separator only when it is not empty and pairs follow; the tail
  // is added in every case.
  const Case cases[] = {
      {"with a base", "H", {"a", "1", "b", "2"}, ';', "\r\n", "H;a=1;b=2\r\n"},
      {"without a base", "", {"a", "1", "b", "2"}, ';', "\r\n", "a=1;b=2\r\n"},
      {"one pair", "H", {"a", "1"}, ';', "\r\n", "H;a=1\r\n"},
      {"an odd list adds nothing", "H", {"a", "1", "b"}, ';', "\r\n", "H\r\n"},
      {"a single text adds nothing", "H", {"a"}, ';', "\r\n", "H\r\n"},
      {"an empty list", "H", {}, ';', "\r\n", "H\r\n"},
      {"nothing but the tail", "", {}, ';', "\r\n", "\r\n"},
      {"empty names and values", "H", {"", "", "k", ""}, ';', "", "H;=;k="},
      {"another separator", "base", {"x", "y"}, ':', "!", "base:x=y!"},
      {"an order header",
       "MsgID=M1;Token=7;API=Buy;BinLen=0;Timeout=30",
       {"Account", "A1", "Qty", "100"},
       ';',
       "\r\n",
       "MsgID=M1;Token=7;API=Buy;BinLen=0;Timeout=30;Account=A1;Qty=100\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, JoinPairs(c.base, c.list, c.separator, c.tail));
  }
}

TEST(ServerClockTest, ServerNowInAUtcZoneIsNowPlusEightHours) {
  test::ScopedTimeZone zone("UTC");
  // Reading the clock before and after brackets the call, so a second that ticks over in between
  // does not fail the test. The 28800 below is 8 * 3600 seconds.
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  int64_t server = ServerNow();
  int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(before + 28800, server);
  EXPECT_LE(server, after + 28800);
}

TEST(ServerClockTest, ServerNowInAFixedUtcPlusEightZoneIsNow) {
  test::ScopedTimeZone zone("CST-8");  // POSIX writes the offset west of Greenwich
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  int64_t server = ServerNow();
  int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(before, server);
  EXPECT_LE(server, after);
}

TEST(ServerClockTest, ServerTimeOfTable) {
  test::ScopedTimeZone zone;
  struct Case {
    const char* zone;
    int64_t utc;
    int64_t server;
  };
  // The local zone's offset from UTC is taken out and eight hours are put in. At UTC-5 that adds
  // 18000 + 28800 = 46800 seconds, at UTC+9 it gives 28800 - 32400 = -3600, and at UTC+8 the two
  // cancel out.
  const Case cases[] = {
      {"UTC0", 0, 28800},
      {"UTC0", 1700000000, 1700000000 + 28800},
      {"CST-8", 1700000000, 1700000000},
      {"XST5", 1700000000, 1700000000 + 5 * 3600 + 28800},  // UTC-5
      {"XST-9", 1700000000, 1700000000 - 3600},             // UTC+9
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.utc));
    zone.Use(c.zone);
    EXPECT_EQ(c.server, ServerTimeOf(c.utc));
  }
}

TEST(ParseDecimalTest, Table) {
  struct Case {
    std::string text;
    int32_t value;
  };
  // Leading white space and one sign are accepted, then digits up to the first other character, a
  // NUL included. Without a digit right after the sign the value is 0. Numbers beyond the 32-bit
  // range stop at its nearest end instead of wrapping: 2147483648 gives INT32_MAX and -2147483649
  // gives INT32_MIN.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"0042", 42},
      {"+7", 7},
      {"-7", -7},
      {"  12", 12},
      {"\t\r\n 5", 5},
      {"12abc", 12},
      {"12 34", 12},
      {"3.9", 3},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"+", 0},
      {"- 5", 0},
      {"--5", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"-99999999999999999999999", INT32_MIN},
      {std::string("7\0"
                   "8",
                   3),
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(c.value, ParseDecimal(c.text));
  }
}

}  // namespace
}  // namespace msgproxy
