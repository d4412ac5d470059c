// The result lines of HTTP pull replies and the values a pull channel takes from a server.
#include "transport/http/pull_result.h"

#include <gtest/gtest.h>

#include <string>

#include "transport/http/pull_channel.h"

namespace msgproxy {
namespace {

// Used to push a line that is otherwise acceptable past kMaxResultLine, so that its length is the
// reason for the refusal.
std::string Long(size_t n) { return std::string(n, 'x'); }

TEST(PullResultTest, CheckResultAcceptsCodeZeroOrEmptyAndRefusesEverythingElse) {
  struct Case {
    std::string line;
    int32_t accepted;
  };
  // Code is compared as text, so "00" and " 0" are refused although they are zero as numbers. The
  // row with the embedded NUL gives its length because the constructor would otherwise stop at
  // that NUL: 18 characters of XML, the NUL, 8 of "trailing" and the literal's own closing NUL
  // make 28.
  const Case kCases[] = {
      {"<Result Code=\"0\"/>", 1},
      {"<Result Code=\"\"/>", 1},
      {"<?xml version=\"1.0\"?><Result Code=\"0\" SID=\"s\">text</Result>", 1},
      {"<Result Code='0'></Result>  ", 1},
      {"<Result Code=\"1\"/>", 0},
      {"<Result Code=\"00\"/>", 0},
      {"<Result Code=\" 0\"/>", 0},
      {"<Result/>", 0},                                 // no Code
      {"<Response Code=\"0\"/>", 0},                    // no Result element
      {"<Outer><Result Code=\"0\"/></Outer>", 0},       // not the root
      {"<Result Code=\"0\"/><Result Code=\"0\"/>", 0},  // two roots
      {"<Result Code=\"0\">", 0},                       // not well formed
      {"", 0},
      {"plain text", 0},
      {std::string("<Result Code=\"0\"/>\0trailing", 28), 1},           // the text ends at its NUL
      {"<Result Code=\"0\">" + Long(kMaxResultLine) + "</Result>", 0},  // too long to read
  };
  for (const Case& c : kCases) EXPECT_EQ(c.accepted, CheckResult(c.line)) << c.line;
}

// The two outputs don't fail together. A refused Code or a missing attribute empties both, while a
// missing or unsuitable CID empties only the CID and leaves the SID that was read, as in the rows
// that expect 0 with "s1".
TEST(PullResultTest, ParseConnectResultReadsTheSidAndTheCidOrEmptiesThem) {
  struct Case {
    std::string line;
    int32_t accepted;
    std::string sid;
    std::string cid;
  };
  // The CID is judged after XML decoding, so a&amp;amp;b=c is refused as a&b=c. An already encoded
  // a%20 is refused too, because of its percent sign.
  const Case kCases[] = {
      {"<Result Code=\"0\" SID=\"s1\">P1;a7</Result>", 1, "s1", "P1;a7"},
      {"<Result Code=\"\" SID=\"\">abc-._~;:</Result>", 1, "", "abc-._~;:"},
      // The text of every descendant, in document order.
      {"<Result Code=\"0\" SID=\"s\"><b>P1</b>;<i>2</i></Result>", 1, "s", "P1;2"},
      {"<Result Code=\"1\" SID=\"s1\">P1</Result>", 0, "", ""},
      {"<Result Code=\"0\">P1</Result>", 0, "", ""},     // no SID
      {"<Result SID=\"s1\">P1</Result>", 0, "", ""},     // no Code
      {"<Result Code=\"0\" SID=\"s1\"/>", 0, "s1", ""},  // no CID
      {"<Result Code=\"0\" SID=\"s1\"></Result>", 0, "s1", ""},
      // A CID that would mean something else in the URL of every later request.
      {"<Result Code=\"0\" SID=\"s1\">a&amp;b=c</Result>", 0, "s1", ""},
      {"<Result Code=\"0\" SID=\"s1\">a#b</Result>", 0, "s1", ""},
      {"<Result Code=\"0\" SID=\"s1\">a b</Result>", 0, "s1", ""},
      {"<Result Code=\"0\" SID=\"s1\">a%20</Result>", 0, "s1", ""},
      {"<Result Code=\"0\" SID=\"s1\">a+b</Result>", 0, "s1", ""},
      {"<Result Code=\"0\" SID=\"s1\">a\r\nb</Result>", 0, "s1", ""},
      {"not xml", 0, "", ""},
  };
  for (const Case& c : kCases) {
    // Starting from "old" shows that both outputs are written in each row, also when the line
    // isn't XML at all, so a caller can't go on with values from an earlier connect.
    std::string sid = "old";
    std::string cid = "old";
    EXPECT_EQ(c.accepted, ParseConnectResult(c.line, &sid, &cid)) << c.line;
    EXPECT_EQ(c.sid, sid) << c.line;
    EXPECT_EQ(c.cid, cid) << c.line;
  }
}

// The two functions must agree: IsUrlValue is true exactly in the rows where EncodeUrlValue
// returns its input unchanged. A character allowed in one and not in the other would break that.
TEST(PullResultTest, UrlValuesPassUnchangedAndOtherBytesAreEncoded) {
  struct Case {
    std::string value;
    bool plain;
    std::string encoded;
  };
  // Encoding works on bytes, with two upper-case hex digits each, so the two UTF-8 bytes C3 A9
  // become %C3%A9. An empty value counts as plain here, although ParseConnectResult refuses an
  // empty CID.
  const Case kCases[] = {
      {"P1;a7", true, "P1;a7"},
      {"ABCxyz019-._~!$'()*,;:@/", true, "ABCxyz019-._~!$'()*,;:@/"},
      {"", true, ""},
      {"a&b", false, "a%26b"},
      {"a=b", false, "a%3Db"},
      {"a b", false, "a%20b"},
      {"a#b?c%d+e", false, "a%23b%3Fc%25d%2Be"},
      {std::string("a\0b", 3), false, "a%00b"},
      {"\xC3\xA9\r\n", false, "%C3%A9%0D%0A"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.plain, IsUrlValue(c.value)) << c.value;
    EXPECT_EQ(c.encoded, EncodeUrlValue(c.value)) << c.value;
  }
}

// The check is looser than the escaping: a lone > passes IsXmlText, yet EscapeXmlText still
// replaces it. A NUL is refused as well; its string is built with an explicit length so that the
// byte isn't lost.
TEST(PullResultTest, XmlTextRefusesWhatWouldOpenMarkupAndEscapingKeepsPlainTexts) {
  EXPECT_TRUE(IsXmlText("C1;ab+/=="));
  EXPECT_TRUE(IsXmlText("a>b\r\n"));
  EXPECT_FALSE(IsXmlText("a<b"));
  EXPECT_FALSE(IsXmlText("a&b"));
  EXPECT_FALSE(IsXmlText(std::string("a\0b", 3)));
  EXPECT_EQ("C1;ab+/==", EscapeXmlText("C1;ab+/=="));
  EXPECT_EQ("a&lt;/ClientID&gt;&amp;b", EscapeXmlText("a</ClientID>&b"));
}

// The result is the offset of the CR in the n-th pair, or the length of the text if there are
// fewer pairs. In "a\r\r\nb\r\n" the first CR has no LF after it, so pair one starts at 2. The
// length can't be mistaken for a hit, since a pair starts at least two bytes before the end.
TEST(PullResultTest, FindCrLfCountsPairsFromTheStart) {
  struct Case {
    std::string text;
    int n;
    size_t at;
  };
  const Case kCases[] = {
      {"ab\r\ncd", 1, 2}, {"ab\r\ncd", 2, 6}, {"\r\n\r\n\r\n", 3, 4}, {"a\r\r\nb\r\n", 1, 2},
      {"a\n\rb", 1, 4},   {"", 1, 0},         {"\r", 1, 1},           {"x\r\ny\r\nz\r\n!", 3, 7},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.at, FindCrLf(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), c.n))
        << c.text << " " << c.n;
  }
}

// The key is split at colons, empty fields are dropped, and only then must exactly four remain.
// "::Q1:ab-cd::Secret:X:" leaves Q1, ab-cd, Secret and X, so the second gives ab;cd. Hyphens are
// replaced one by one, which makes a--b into a;;b, and any other field count gives an empty
// string.
TEST(PullResultTest, ConnectCidIsTheSecondOfFourAccessKeyFieldsWithSemicolonsForHyphens) {
  struct Case {
    const char* access_key;
    const char* cid;
  };
  const Case kCases[] = {
      {"Q1:ab-cd-12:Secret:X", "ab;cd;12"},
      {"Q1::ab-cd:Secret:X", "ab;cd"},  // the empty field is dropped: four remain
      {"::Q1:ab-cd::Secret:X:", "ab;cd"},
      {"Q1:ab:Secret", ""},      // three fields
      {"Q1:ab:Secret:X:Y", ""},  // five fields
      {"Q1:a--b:S:X", "a;;b"},
      {"AccessKeySecret42", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.cid, CPullChannel::ConnectCIDOf(c.access_key)) << c.access_key;
  }
}

}  // namespace
}  // namespace msgproxy
