#include "orders/tick_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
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
  std::vector<std::string> cases = {
      usual,
      "02",
      "02SIM1",
      "02SIM1    2026",
      // every length the fixed part can be cut to
  };
  for (size_t n = 2; n <= usual.size(); ++n) cases.push_back(usual.substr(0, n));
  std::string nul_id = usual;
  nul_id[5] = '\0';
  std::string nul_key = usual;
  nul_key[48] = '\0';
  std::string nul_record = usual;
  nul_record[53] = '\0';
  std::string blank_date = usual;
  blank_date.replace(10, 2, "  ");
  std::string signed_index = usual;
  signed_index.replace(18, 1, "-");
  std::string negative_length = usual;
  negative_length.replace(42, 4, "-001");
  std::string long_lengths = usual;
  long_lengths.replace(38, 4, "0099");
  long_lengths.replace(42, 4, "9999");
  std::string blank_key = TickText("SIM1", 20261222, 1, 3, "  K1  ", "abc");
  std::string empty_id = TickText("", 20261222, 1, 3, "K1", "abc");
  cases.insert(cases.end(), {nul_id, nul_key, nul_record, blank_date, signed_index,
                             negative_length, long_lengths, blank_key, empty_id});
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

std::string WithField(std::string text, size_t at, const char* field) {
  return text.replace(at, std::strlen(field), field);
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
      // a negative record length reads as an empty record
      {WithField(plain, 42, "-001"), "SIM1", "K1", -1, ""},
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
