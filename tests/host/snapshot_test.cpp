/*
 * Checks how a raw snapshot block is decoded into its header fields and records. Block builds
 * well-formed bytes, the tests pass them through Decode, and the refusal cases damage such a block
 * afterwards by cutting it or overwriting a number in place. The records' numbering is checked
 * through FirstIndex, which combines the block's mark with the count the host already knows.
 */
#include "host/snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msgproxy/msgproxy.h"

namespace msgproxy::host {
namespace {

// A block as ExecQuery hands it out: the header, then `records` in `width` zero-padded bytes.
std::vector<uint8_t> Block(const char* id, char mark, int32_t width, int32_t slots,
                           const std::vector<std::string>& records) {
  // Cleared first, so that fields not set below and the unused tail of a short id are zero.
  MsgSnapshotHeader header;
  std::memset(&header, 0, sizeof(header));
  // An id of 8 characters fills the field and leaves no terminator, so a decoder must bound its
  // read by the field's size.
  std::memcpy(header.id, id, std::min(std::strlen(id), sizeof(header.id)));
  header.date = 20250102;
  header.version = 7;
  header.window_start = 2100;
  header.window_end = 500;
  header.mark = mark;
  header.record_width = width;
  header.record_slots = slots;
  header.record_count_in_block = static_cast<int32_t>(records.size());
  // Three records of width 6 give 41 + 18 bytes. The width is converted to an unsigned size here,
  // so it must not be negative; the negative case is patched into a finished block instead.
  std::vector<uint8_t> block(kMsgSnapshotHeaderSize + width * records.size(), 0);
  std::memcpy(block.data(), &header, kMsgSnapshotHeaderSize);
  for (size_t i = 0; i < records.size(); ++i) {
    std::memcpy(block.data() + kMsgSnapshotHeaderSize + width * i, records[i].data(),
                std::min<size_t>(records[i].size(), width));
  }
  return block;
}

bool Decode(const std::vector<uint8_t>& block, Snapshot* snapshot, std::string* error) {
  return DecodeSnapshot(block.data(), block.size(), snapshot, error);
}

TEST(SnapshotTest, ReadsTheHeaderAndTheRecords) {
  std::vector<uint8_t> block = Block("IDEIGHT8", '1', 6, 3, {"093000", "0931", "09"});
  Snapshot s;
  std::string error;
  ASSERT_TRUE(Decode(block, &s, &error)) << error;
  EXPECT_EQ("IDEIGHT8", s.id);  // 8 characters, no terminator
  EXPECT_EQ(0, s.zero);
  EXPECT_EQ(20250102, s.date);
  EXPECT_EQ(7, s.version);
  EXPECT_EQ(2100, s.window_start);
  EXPECT_EQ(500, s.window_end);
  EXPECT_EQ('1', s.mark);
  EXPECT_EQ(6, s.record_width);
  EXPECT_EQ(3, s.record_slots);
  EXPECT_EQ(3, s.record_count);
  // The zero padding is gone again: "0931" took 6 bytes in the block and comes back with 4
  // characters.
  EXPECT_EQ((std::vector<std::string>{"093000", "0931", "09"}), s.records);
  EXPECT_EQ(0u, s.extra_bytes);
  // With mark '1' the block starts the series anew, so the first index is 1 although 2 records are
  // passed as known.
  EXPECT_EQ(1, s.FirstIndex(2));
}

TEST(SnapshotTest, ContinuingBlockStartsAfterTheHostsRecords) {
  std::vector<uint8_t> block = Block("A", '0', 4, 5, {"r4", "r5"});
  Snapshot s;
  std::string error;
  ASSERT_TRUE(Decode(block, &s, &error)) << error;
  EXPECT_EQ("A", s.id);
  EXPECT_EQ(4, s.FirstIndex(3));
  // Mark '0' and no records: the host already holds everything.
  ASSERT_TRUE(Decode(Block("A", '0', 4, 5, {}), &s, &error));
  EXPECT_EQ(41u, Block("A", '0', 4, 5, {}).size());
  // The same Snapshot held two records from the decode above, so decoding must replace old
  // records, not append to them.
  EXPECT_TRUE(s.records.empty());
}

TEST(SnapshotTest, KeepsZeroBytesInsideARecord) {
  // Three bytes in a width of 5: the two padding zeros at the end go, the zero in the middle
  // stays.
  std::vector<uint8_t> block = Block("A", '1', 5, 1, {std::string("a\0b", 3)});
  Snapshot s;
  std::string error;
  ASSERT_TRUE(Decode(block, &s, &error));
  EXPECT_EQ(std::string("a\0b", 3), s.records[0]);
}

TEST(SnapshotTest, RefusesBlocksThatDoNotHoldWhatTheyAnnounce) {
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    const char* error_part;
  };
  // Two records of 8 need 16 bytes; dropping the last byte leaves 15 after the header.
  std::vector<uint8_t> cut = Block("A", '1', 8, 2, {"one", "two"});
  cut.pop_back();
  std::vector<uint8_t> negative = Block("A", '1', 8, 0, {});
  int32_t minus_one = -1;
  // Offset 29 holds the record width and offset 37 the record count, the last field of the 41-byte
  // header. Moving either field breaks these patches.
  std::memcpy(negative.data() + 29, &minus_one, 4);
  std::vector<uint8_t> huge = Block("A", '1', 8, 0, {});
  // Width times count needs 62 bits here; in 32 bits the product would wrap to 1, so the size
  // check needs wider arithmetic.
  int32_t big = 0x7fffffff;
  std::memcpy(huge.data() + 29, &big, 4);
  std::memcpy(huge.data() + 37, &big, 4);
  // Records of width 0 take no space, so a size check alone would accept over two billion of them.
  std::vector<uint8_t> empty_records = Block("A", '1', 0, 0, {});
  std::memcpy(empty_records.data() + 37, &big, 4);
  const Case kCases[] = {
      {"empty", {}, "less than its 41-byte header"},
      {"short header", std::vector<uint8_t>(40, 0), "40 bytes, less than"},
      {"cut record", cut, "only 15 bytes after the header"},
      {"negative width", negative, "negative record width (-1)"},
      {"overflowing size", huge, "announces 2147483647 records of 2147483647 bytes"},
      {"endless empty records", empty_records, "records of 0 bytes"},
  };
  for (const Case& c : kCases) {
    Snapshot s;
    std::string error;
    EXPECT_FALSE(Decode(c.block, &s, &error)) << c.name;
    EXPECT_NE(std::string::npos, error.find(c.error_part)) << c.name << ": " << error;
  }
  std::string error;
  Snapshot s;
  EXPECT_FALSE(DecodeSnapshot(nullptr, 100, &s, &error));
}

TEST(SnapshotTest, NotesBytesAfterTheLastRecord) {
  std::vector<uint8_t> block = Block("A", '1', 2, 1, {"ab"});
  block.push_back(0);
  Snapshot s;
  std::string error;
  ASSERT_TRUE(Decode(block, &s, &error));
  // A surplus byte is reported as a count and does not make the block invalid.
  EXPECT_EQ(1u, s.extra_bytes);
}

}  // namespace
}  // namespace msgproxy::host
