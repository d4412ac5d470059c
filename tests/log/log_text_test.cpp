/*
 * Checks that text from outside becomes one printable log line: cut at its first line end, escaped
 * and limited in length.
 */
#include "log/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace msgproxy {
namespace {

TEST(LogSafeTextTest, KeepsPrintableTextUpToItsFirstLineEndAndEscapesTheRest) {
  // The limit applies to the escaped text, and the dots come on top: "ab" leaves 2 of 4 places,
  // too few for the four characters of \x01.
  const struct {
    std::string text;
    size_t limit;
    std::string expected;
  } kCases[] = {
      {"RC02 unknown Key", 80, "RC02 unknown Key"},
      {"RC01 unknown ID\r\nSecond line", 80, "RC01 unknown ID"},
      {"RC99 nl\nafter", 80, "RC99 nl"},
      {std::string("a\0b", 3), 80, "a\\x00b"},
      {"tab\there \x1b[2J", 80, "tab\\x09here \\x1b[2J"},
      {"back\\slash", 80, "back\\\\slash"},
      {"\xc3\xa9t\xe9", 80, "\\xc3\\xa9t\\xe9"},
      {"0123456789", 4, "0123..."},
      {"ab\x01", 4, "ab..."},  // an escape that does not fit is cut whole
      {"", 80, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.expected, LogSafeText(c.text, c.limit)) << c.text;
}

}  // namespace
}  // namespace msgproxy
