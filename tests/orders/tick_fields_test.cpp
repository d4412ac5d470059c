#include "orders/tick_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orders/field_reader.h"
#include "support/wire_texts.h"

namespace msgproxy {
namespace {

using test::TickText;

// The fields of `text` as the field-by-field reader gives them.
TickFields ReadByReader(std::string_view text) {
  FieldReader reader;
  reader.Attach(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  reader.ReadView(2);
  TickFields tick;
  ReadTickFields(reader, &tick);
  return tick;
}

// A heap copy of exactly `text`, so a read past it trips the sanitizer.
struct ExactText {
  explicit ExactText(const std::string& text) : bytes(new char[text.size()]), size(text.size()) {
    std::memcpy(bytes.get(), text.data(), text.size());
  }
  std::string_view view() const { return {bytes.get(), size}; }
  std::unique_ptr<char[]> bytes;
  size_t size;
};

// `text` with the bytes from `at` overwritten by `field`.
std::string WithField(std::string text, size_t at, std::string_view field) {
  std::copy(field.begin(), field.end(), text.begin() + static_cast<std::ptrdiff_t>(at));
  return text;
}

TEST(TickFieldsTest, UsualFrame) {
  const ExactText text(TickText("SIM1", 20261222, 1234, 3, "K001", "price=10.5", '1', 77));
  TickFields tick;
  ASSERT_TRUE(ReadTickFields(text.view(), &tick));
  EXPECT_EQ(tick.id.In(text.view()), "SIM1");
  EXPECT_EQ(tick.date, 20261222);
  EXPECT_EQ(tick.index, 1234);
  EXPECT_EQ(tick.third, 77);
  EXPECT_EQ(tick.version, 3);
  EXPECT_EQ(tick.record_length, 10);
  EXPECT_EQ(tick.mark, '1');
  EXPECT_EQ(tick.key.In(text.view()), "K001");
  EXPECT_EQ(tick.record.In(text.view()), "price=10.5");
}

TEST(TickFieldsTest, OtherCommandsAreNoTicks) {
  TickFields tick;
  tick.index = 5;
  for (const char* text : {"", "0", "04SIM1", "2", "O2xx", "D2123456"}) {
    EXPECT_FALSE(ReadTickFields(text, &tick)) << text;
  }
  EXPECT_EQ(tick.index, 5);
}

// Frames off the usual path (short, blanks, signs, NULs, lengths beyond the text) read exactly
// as the field-by-field reader reads them, and never outside the text.
TEST(TickFieldsTest, UnusualFramesReadAsTheReaderReadsThem) {
  const std::string usual = TickText("SIM1", 20261222, 1234, 3, "K001", "price=10.5");
  std::vector<std::string> cases;
  // every length the frame can be cut to, the whole one included
  for (size_t n = 2; n <= usual.size(); ++n) cases.push_back(usual.substr(0, n));
  using namespace std::string_view_literals;
  const std::string blank_key = TickText("SIM1", 20261222, 1, 3, "  K1  ", "abc");
  const std::string empty_id = TickText("", 20261222, 1, 3, "K1", "abc");
  cases.insert(cases.end(), {
                                WithField(usual, 5, "\0"sv),       // NUL in the ID
                                WithField(usual, 48, "\0"sv),      // NUL in the key
                                WithField(usual, 53, "\0"sv),      // NUL in the record
                                WithField(usual, 10, "  "),        // blanks in the date
                                WithField(usual, 18, "-"),         // a sign in the index
                                WithField(usual, 42, "-001"),      // a negative length
                                WithField(usual, 38, "00999999"),  // lengths beyond the text
                                blank_key,
                                empty_id,
                            });
  for (const std::string& raw : cases) {
    const ExactText text(raw);
    TickFields fast;
    ASSERT_TRUE(ReadTickFields(text.view(), &fast)) << raw;
    const TickFields general = ReadByReader(text.view());
    SCOPED_TRACE(testing::Message() << "frame [" << raw << "] of " << raw.size());
    EXPECT_EQ(fast.date, general.date);
    EXPECT_EQ(fast.index, general.index);
    EXPECT_EQ(fast.third, general.third);
    EXPECT_EQ(fast.version, general.version);
    EXPECT_EQ(fast.record_length, general.record_length);
    EXPECT_EQ(fast.mark, general.mark);
    EXPECT_EQ(fast.id.In(text.view()), general.id.In(text.view()));
    EXPECT_EQ(fast.key.In(text.view()), general.key.In(text.view()));
    EXPECT_EQ(fast.record.In(text.view()), general.record.In(text.view()));
    EXPECT_EQ(fast.record.at, general.record.at);
    EXPECT_LE(fast.record.at + fast.record.length, raw.size());
  }
}

TEST(TickFieldsTest, EdgeValues) {
  const std::string plain = TickText("SIM1", 20261222, 1, 3, "K1", "abc");
  struct Case {
    std::string text;
    const char* id;
    const char* key;
    int32_t record_length;
    const char* record;
  };
  const Case cases[] = {
      // blanks trimmed at both ends only
      {TickText("  ID 2  ", 20261222, 1, 3, "  K1  ", "abc"), "ID 2", "K1", 3, "abc"},
      // a signed record length is not a number: an empty record
      {WithField(plain, 42, "-001"), "SIM1", "K1", 0, ""},
      // a length beyond what came: the record is what is there
      {WithField(plain, 42, "0040"), "SIM1", "K1", 40, "abc"},
      // a key length beyond what came: the key takes the rest, the record is empty
      {WithField(plain, 38, "0040"), "SIM1", "K1abc", 3, ""},
  };
  for (const Case& c : cases) {
    const ExactText text(c.text);
    TickFields tick;
    ASSERT_TRUE(ReadTickFields(text.view(), &tick)) << c.text;
    EXPECT_EQ(tick.id.In(text.view()), c.id) << c.text;
    EXPECT_EQ(tick.key.In(text.view()), c.key) << c.text;
    EXPECT_EQ(tick.record_length, c.record_length) << c.text;
    EXPECT_EQ(tick.record.In(text.view()), c.record) << c.text;
  }
}

}  // namespace
}  // namespace msgproxy
