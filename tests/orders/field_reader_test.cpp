/*
 * Checks the two ways FieldReader takes a byte block apart: reads from a moving position, and the
 * parse of a header line into named fields and a body. The fixture's Over puts each input in a
 * heap block of its exact size and attaches one shared reader to it, so a new call to Over
 * invalidates what came from the call before. Fields and body are there only after ParseHeaderLine
 * has found a line.
 */
#include "orders/field_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/text_codecs.h"

namespace msgproxy {
namespace {

// bytes_ owns the input and reader_ only borrows it. Members are destroyed in reverse order, so
// reader_ goes first, while its block still exists.
class FieldReaderTest : public ::testing::Test {
 protected:
  // Attaches the reader to a heap copy of exactly `text` (so reads past it trip the sanitizer).
  FieldReader& Over(std::string_view text) {
    // Assigning frees the block of the previous call; views and body pointers into it must not be
    // used any more.
    bytes_ = std::make_unique<uint8_t[]>(text.size());
    // An empty string_view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!text.empty()) std::memcpy(bytes_.get(), text.data(), text.size());
    reader_.Attach(bytes_.get(), text.size());
    return reader_;
  }
  std::string Body() const {
    return std::string(reinterpret_cast<const char*>(reader_.body()), reader_.body_length());
  }

  std::unique_ptr<uint8_t[]> bytes_;
  FieldReader reader_;
};

TEST_F(FieldReaderTest, FixedWidthFields) {
  FieldReader& r = Over("02ID1     20240102  42-7xyz");
  EXPECT_EQ(r.ReadText(2), "02");
  EXPECT_EQ(r.ReadText(8), "ID1     ");
  EXPECT_EQ(r.ReadNumber(8), 20240102);
  EXPECT_EQ(r.ReadNumber(4), 42);  // leading blanks
  EXPECT_EQ(r.ReadNumber(2), 0);   // the wire has digits only: a sign is not numeric
  EXPECT_EQ(r.position(), 24u);
  EXPECT_EQ(r.ReadView(2), "xy");
  EXPECT_EQ(r.ReadByte(), 'z');
  EXPECT_EQ(r.remaining(), 0u);
}

TEST_F(FieldReaderTest, ReadsPastTheEndGiveEmptyAndZero) {
  FieldReader& r = Over("D2123");
  EXPECT_EQ(r.ReadText(2), "D2");
  EXPECT_EQ(r.ReadText(8), "123");  // 8 asked, 3 left
  EXPECT_EQ(r.position(), 5u);
  EXPECT_EQ(r.ReadText(8), "");
  EXPECT_EQ(r.ReadView(8), "");
  EXPECT_EQ(r.ReadNumber(4), 0);
  EXPECT_EQ(r.ReadByte(), 0);
  EXPECT_EQ(r.ReadRest(), "");
  EXPECT_EQ(r.position(), 5u);
}

TEST_F(FieldReaderTest, ReadTextOfEightWithFiveLeft) {
  FieldReader& r = Over("xxabcde");
  r.ReadText(2);
  EXPECT_EQ(r.ReadText(8), "abcde");
  EXPECT_EQ(r.remaining(), 0u);
}

TEST_F(FieldReaderTest, NulEndsTextsButNotBytes) {
  FieldReader& r = Over(std::string_view("ab\0cd", 5));
  EXPECT_EQ(r.ReadText(4), "ab");
  EXPECT_EQ(r.position(), 2u);  // stops at the NUL, not past it
  EXPECT_EQ(r.ReadRest(), "");
  EXPECT_EQ(r.ReadNumber(3), 0);
  EXPECT_EQ(r.ReadByte(), 0);  // the NUL itself
  EXPECT_EQ(r.position(), 3u);
  EXPECT_EQ(r.ReadRest(), "cd");
  EXPECT_EQ(r.position(), 5u);
}

TEST_F(FieldReaderTest, NumbersAreReadAsDigitsOnly) {
  // Leading blanks are skipped and the first non-digit after them ends the number: "12 3" gives 12
  // and "ab12" gives 0. Eleven nines do not fit and are held at INT32_MAX.
  struct {
    std::string_view field;
    int32_t value;
  } cases[] = {{"0042", 42}, {"  42", 42}, {"+12x", 0}, {"-0012", 0}, {"+0000003", 0},
               {"", 0},      {"ab12", 0},  {"    ", 0}, {"12 3", 12}, {"99999999999", INT32_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field));
    EXPECT_EQ(Over(c.field).ReadNumber(c.field.size()), c.value);
  }
}

// Fields of four and eight characters are read a word at a time when they hold nothing but
// digits: every such field, and fields with any other byte at any position, read as the
// digits-only reading reads them.
TEST_F(FieldReaderTest, WholeWordNumbersMatchTheDigitsOnlyReading) {
  // The length is given because the string holds a NUL. '/' and ':' are the bytes just below '0'
  // and just above '9', where a range check off by one would slip.
  const std::string others = std::string(" +-/:09aA\x00\x7f\x80\xff", 13);
  // The fixed seed and wrapping unsigned arithmetic give the same fields on every run, so a
  // failure can be repeated.
  uint32_t seed = 7;
  for (size_t width : {4u, 8u}) {
    for (int round = 0; round < 4000; ++round) {
      std::string field(width, '0');
      for (char& c : field) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>('0' + (seed >> 16) % 10);
      }
      if (round % 2 == 1) {  // one other byte somewhere
        seed = seed * 1103515245u + 12345u;
        field[(seed >> 16) % width] = others[(seed >> 8) % others.size()];
      }
      SCOPED_TRACE(field);
      // A NUL ends the number, so the reference gets only the bytes before it: a NUL at index 2
      // leaves two bytes and the position at 2. With no NUL, find gives npos and the minimum is
      // the full width.
      const std::string_view view(field.data(), std::min(field.size(), field.find('\0')));
      ASSERT_EQ(Over(field).ReadNumber(width), ParseDigits(view));
      EXPECT_EQ(reader_.position(), view.size());
    }
  }
  EXPECT_EQ(Over("99999999").ReadNumber(8), 99999999);
  EXPECT_EQ(Over("00000000").ReadNumber(8), 0);
  EXPECT_EQ(Over("9999").ReadNumber(4), 9999);
  EXPECT_EQ(Over("20261222").ReadNumber(8), 20261222);
}

// Fields whose length the data declares: exact bytes, NULs included, and whole numbers.
TEST_F(FieldReaderTest, DeclaredFieldsAreTakenWholeOrRefused) {
  // 19 characters are written out; length 20 also takes in the literal's closing NUL. After 5 + 4
  // + 4 + 4 = 17 bytes, "xx" and that NUL are left.
  FieldReader& r = Over(std::string_view("ab\0cd0042 007+001xx", 20));
  EXPECT_EQ(r.ReadBytes(5), std::string_view("ab\0cd", 5));
  int32_t value = -1;
  EXPECT_TRUE(r.ReadDigits(4, &value));
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(r.ReadDigits(4, &value));  // leading blanks
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(r.ReadDigits(4, &value));  // a sign
  EXPECT_EQ(r.position(), 17u);
  // Refused fields are consumed as well: the sign field moved the position to 17, and this short
  // one uses up the rest.
  EXPECT_FALSE(r.ReadDigits(4, &value));  // three bytes left
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.ReadBytes(4), "");
  // ReadDigits takes blanks only in front and refuses "12 3", for which ReadNumber gives 12. The
  // NUL case is split into two literals because "\023" would be read as one octal escape.
  struct {
    std::string_view field;
    bool whole;
    int32_t value;
  } cases[] = {{"0000", true, 0},
               {"9999", true, 9999},
               {"    ", false, 0},
               {"12 3", false, 0},
               {"12a3", false, 0},
               {std::string_view("1\0"
                                 "23",
                                 4),
                false, 0},
               {"  -1", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field));
    value = -1;
    EXPECT_EQ(Over(c.field).ReadDigits(4, &value), c.whole);
    if (c.whole) {
      EXPECT_EQ(value, c.value);
    }
  }
  int32_t big = 0;
  EXPECT_FALSE(Over("99999999999").ReadDigits(11, &big));  // past a 32-bit number
}

TEST_F(FieldReaderTest, PeekCommandReadsFromTheStart) {
  struct {
    std::string_view data;
    std::string command;
  } cases[] = {{"D2123456", "D2"},
               {"S", "S"},
               {"", ""},
               {std::string_view("S\0D", 3), "S"},
               {std::string_view("\0D", 2), ""}};
  for (const auto& c : cases) {
    FieldReader& r = Over(c.data);
    // Moves the position off the start, to show that PeekCommand neither depends on it nor changes
    // it. An empty block has no byte to read, so there it stays 0.
    r.ReadByte();
    EXPECT_EQ(r.PeekCommand(), c.command);
    EXPECT_EQ(r.position(), c.data.empty() ? 0u : 1u);
  }
  FieldReader unattached;
  EXPECT_EQ(unattached.PeekCommand(), "");
  EXPECT_EQ(unattached.ReadText(4), "");
  EXPECT_EQ(unattached.ParseHeaderLine(), 0);
}

TEST_F(FieldReaderTest, OrderAnswerHeaderAndBody) {
  FieldReader& r = Over("MsgID=ID1;Token=7;API=Q;BinLen=3\r\nabc");
  ASSERT_EQ(r.ParseHeaderLine(), 1);
  EXPECT_EQ(Body(), "abc");
  std::vector<std::string> fields;
  r.CopyFields(&fields);
  // The map's order (by name), not the line's.
  EXPECT_EQ(fields,
            (std::vector<std::string>{"API", "Q", "BinLen", "3", "MsgID", "ID1", "Token", "7"}));
  // DetachBody(1) hands over a new[] copy that the caller frees; DetachBody(0) gives the pointer
  // into the attached block, which must not be freed separately.
  std::unique_ptr<uint8_t[]> copy(r.DetachBody(1));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), r.body());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(copy.get()), 3), "abc");
  EXPECT_EQ(r.DetachBody(0), r.body());
  // The header line is 32 characters and CR LF adds 2, so the body starts at offset 34.
  EXPECT_EQ(r.body(), r.data() + 34);
}

TEST_F(FieldReaderTest, GetFieldTakesAndRemoves) {
  FieldReader& r = Over("MsgID=ID1;Token=65543;API=Q;ErrDesc=a=b\r");
  ASSERT_EQ(r.ParseHeaderLine(), 1);
  EXPECT_EQ(r.GetField("Token", 0), "65543");
  // The second argument decides removal: 0 leaves the field in place, 1 takes it out, so the next
  // call finds nothing and the copied list below lacks it.
  EXPECT_EQ(r.GetField("Token", 1), "65543");
  EXPECT_EQ(r.GetField("Token", 1), "");
  EXPECT_EQ(r.GetField("ErrDesc", 1), "a=b");  // the first "=" splits
  EXPECT_EQ(r.GetField("Missing", 1), "");
  std::vector<std::string> fields = {"kept"};
  r.CopyFields(&fields);
  EXPECT_EQ(fields, (std::vector<std::string>{"kept", "API", "Q", "MsgID", "ID1"}));
}

TEST_F(FieldReaderTest, HeaderLinePieces) {
  struct {
    const char* name;
    std::string_view data;
    std::vector<std::string> fields;
    std::string body;
  } cases[] = {
      {"piece without = is skipped", "A=1;junk;B=2\r\n", {"A", "1", "B", "2"}, ""},
      {";; yields no empty entry", "A=1;;B=2;\r\n", {"A", "1", "B", "2"}, ""},
      {"later name replaces earlier", "A=1;A=2\r\n", {"A", "2"}, ""},
      {"empty value", "A=;B=x\r\n", {"A", "", "B", "x"}, ""},
      {"CR alone ends the line", "A=1\rbody", {"A", "1"}, "body"},
      {"only the first LF is skipped", "A=1\r\n\nbody", {"A", "1"}, "\nbody"},
      {"first CR ends the line", "A=1\rB=2\r\n", {"A", "1"}, "B=2\r\n"},
      {"empty header line", "\r\nxy", {}, "xy"},
      {"binary body", std::string_view("A=1\r\n\0\3\4", 8), {"A", "1"}, std::string("\0\3\4", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FieldReader& r = Over(c.data);
    ASSERT_EQ(r.ParseHeaderLine(), 1);
    std::vector<std::string> fields;
    r.CopyFields(&fields);
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(Body(), c.body);
    EXPECT_EQ(r.body() == nullptr, c.body.empty());
  }
}

TEST_F(FieldReaderTest, NoCrNoHeader) {
  // An LF alone does not end the line, so the parse gives 0 and leaves neither fields nor a body.
  FieldReader& r = Over("MsgID=ID1;Token=7\n");
  EXPECT_EQ(r.ParseHeaderLine(), 0);
  EXPECT_EQ(r.GetField("MsgID", 0), "");
  EXPECT_EQ(r.DetachBody(1), nullptr);
  EXPECT_EQ(r.DetachBody(0), nullptr);
}

TEST_F(FieldReaderTest, NothingAfterTheLineIsNoBody) {
  for (std::string_view data : {"A=1\r", "A=1\r\n"}) {
    FieldReader& r = Over(data);
    ASSERT_EQ(r.ParseHeaderLine(), 1);
    EXPECT_EQ(r.body(), nullptr);
    EXPECT_EQ(r.body_length(), 0u);
    EXPECT_EQ(r.DetachBody(1), nullptr);
  }
}

TEST_F(FieldReaderTest, OwnedDataIsFreedAndReattachResets) {
  auto owned = std::make_unique<uint8_t[]>(6);
  std::memcpy(owned.get(), "A=1\rzz", 6);
  FieldReader r;
  // This overload takes ownership, which borrowed() reports as 0; the raw pointer one in Over only
  // borrows.
  r.Attach(std::move(owned), 6);
  EXPECT_EQ(r.borrowed(), 0);
  ASSERT_EQ(r.ParseHeaderLine(), 1);
  // Parsing the header does not move the read position, so this still starts at byte 0.
  EXPECT_EQ(r.ReadText(3), "A=1");
  // Attaching anew frees the owned block (the leak checker watches) and forgets the header.
  FieldReader& again = Over("B=2");
  EXPECT_EQ(again.borrowed(), 1);
  r.Attach(bytes_.get(), 3);
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(r.GetField("A", 0), "");
  EXPECT_EQ(r.body(), nullptr);
  EXPECT_EQ(r.ReadRest(), "B=2");
}

}  // namespace
}  // namespace msgproxy
