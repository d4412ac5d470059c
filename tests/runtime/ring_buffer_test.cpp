/*
 * Checks the byte ring's counts, byte order and growth rule through a fixture whose ring has no
 * storage at first. Apart from the test of that state, a test calls Create, writes through the
 * helpers and reads the bytes back as a string. One rule runs through the expected numbers: a ring
 * of capacity N holds at most N - 1 bytes, so free space is N - 1 less the bytes held. With a step
 * of 0 a write that is too long is cut short, while the growth tests pass a step and expect the
 * whole write to be taken.
 */
#include "runtime/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace msgproxy {
namespace {

// Counts up from `first` and wraps from 255 to 0, so a lost or swapped byte shows up as a break in
// the sequence.
std::vector<uint8_t> Bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

std::vector<uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

class RingBufferTest : public ::testing::Test {
 protected:
  // Returns how many bytes the ring took, which can be fewer than given.
  uint32_t Write(const std::vector<uint8_t>& bytes) {
    return ring_.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  uint32_t Write(const std::string& text) { return Write(Text(text)); }
  // Copies (and with `remove` takes) up to n of the oldest bytes.
  std::string Read(uint32_t n, bool remove = true) {
    // The string starts at n characters to give the ring room to copy into, then shrinks to the
    // count returned, so a short read compares as a shorter string.
    std::string out(n, '\0');
    uint32_t got = ring_.Read(reinterpret_cast<uint8_t*>(out.data()), n, remove);
    out.resize(got);
    return out;
  }

  CBSRingBuffer ring_;
};

TEST_F(RingBufferTest, WithoutStorageNothingIsStoredOrRead) {
  EXPECT_EQ(0u, ring_.GetUsed());
  // Capacity is 0 here, so the usual capacity less one must not be applied: in unsigned arithmetic
  // it would give 4294967295.
  EXPECT_EQ(0u, ring_.GetFree());
  EXPECT_EQ(0u, Write("abc"));
  EXPECT_EQ("", Read(3));
  ring_.Skip(3);
  EXPECT_EQ(0u, ring_.GetUsed());
}

TEST_F(RingBufferTest, CreateEmptiesTheRingAndFreeClearsEverything) {
  ASSERT_EQ(1, ring_.Create(16, 0, false));
  EXPECT_EQ(16u, ring_.GetCapacity());
  EXPECT_EQ(0u, ring_.GetUsed());
  EXPECT_EQ(15u, ring_.GetFree());
  EXPECT_EQ(5u, Write("hello"));
  // The second Create happens while "hello" is still held and must drop it.
  ASSERT_EQ(1, ring_.Create(8, 0, false));
  EXPECT_EQ(0u, ring_.GetUsed());
  EXPECT_EQ(7u, ring_.GetFree());
  ring_.Free();
  EXPECT_EQ(0u, ring_.GetCapacity());
  EXPECT_EQ(0u, ring_.GetFree());
  EXPECT_EQ(0u, Write("x"));
}

TEST_F(RingBufferTest, ACapacityOf8HoldsAtMost7BytesWithoutGrowth) {
  ASSERT_EQ(1, ring_.Create(8, 0, false));
  EXPECT_EQ(7u, Write(Bytes(10)));
  EXPECT_EQ(7u, ring_.GetUsed());
  EXPECT_EQ(0u, ring_.GetFree());
  EXPECT_EQ(0u, Write("x")) << "a full ring that cannot grow takes nothing";
  EXPECT_EQ(8u, ring_.GetCapacity());
  // The length is given because the first byte is 0, which would end a C string at once. The
  // temporary vector lives to the end of this statement, long enough for the copy.
  std::string expected(reinterpret_cast<const char*>(Bytes(7).data()), 7);
  EXPECT_EQ(expected, Read(10));
}

TEST_F(RingBufferTest, CapacityLimitedWritesWithoutGrowthNeverOvertakeUnreadBytes) {
  ASSERT_EQ(1, ring_.Create(8, 0, true));
  EXPECT_EQ(5u, Write("abcde"));
  // Five of the 7 usable bytes are held, so only "fg" fits. The step of 0 rules out growth
  // although the last argument to Create is true here.
  EXPECT_EQ(2u, Write("fghij"));
  EXPECT_EQ("abcdefg", Read(8));
}

// Growth adds write / step + 1 whole steps, computed from the full write and not from the
// shortfall. With 60000 bytes held in 65535, 5534 are free, so a write of 10000 adds 10000 / 4096
// + 1 = 3 steps and gives 77823.
TEST_F(RingBufferTest, GrowthTable) {
  struct Case {
    uint32_t capacity, step, before, write, capacity_after;
  };
  const Case cases[] = {
      // Room for the whole write and one byte more: no growth.
      {8, 4, 0, 6, 8},
      // Free space not larger than the write: one or more whole steps first.
      {8, 4, 0, 7, 8 + (7 / 4 + 1) * 4},
      {8, 4, 6, 1, 8 + 4},
      {65535, 4096, 0, 10000, 65535},
      {65535, 4096, 0, 65534, 65535 + (65534 / 4096 + 1) * 4096},
      {65535, 4096, 0, 65535, 65535 + (65535 / 4096 + 1) * 4096},
      {65535, 4096, 0, 200000, 65535 + (200000 / 4096 + 1) * 4096},
      {65535, 4096, 60000, 10000, 65535 + (10000 / 4096 + 1) * 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.capacity << "/" << c.step << " holding " << c.before << " + " << c.write);
    ASSERT_EQ(1, ring_.Create(c.capacity, c.step, true));
    ASSERT_EQ(c.before, Write(Bytes(c.before)));
    // Continues the sequence where the first write stopped: after 60000 bytes the next value is
    // 60000 mod 256 = 96. The final comparison with one unbroken run depends on this.
    std::vector<uint8_t> more = Bytes(c.write, static_cast<uint8_t>(c.before));
    EXPECT_EQ(c.write, Write(more));
    EXPECT_EQ(c.capacity_after, ring_.GetCapacity());
    EXPECT_EQ(c.before + c.write, ring_.GetUsed());
    EXPECT_GE(ring_.GetFree(), 1u);
    // Every byte is there, in the order written.
    std::vector<uint8_t> all(c.before + c.write);
    ASSERT_EQ(all.size(), ring_.Read(all.data(), static_cast<uint32_t>(all.size()), true));
    EXPECT_EQ(Bytes(all.size()), all);
  }
}

TEST_F(RingBufferTest, ReadReturnsBytesInWriteOrderAcrossTheWrap) {
  ASSERT_EQ(1, ring_.Create(8, 0, false));
  std::string written, read;
  // Writes of 5 and reads of 3 wrap the positions around the end many times.
  for (int round = 0; round < 20; ++round) {
    std::string piece;
    for (int i = 0; i < 3; ++i) piece += static_cast<char>('a' + (round * 3 + i) % 26);
    ASSERT_EQ(3u, Write(piece));
    written += piece;
    // Reads alternate between 2 and 4 bytes against writes of 3. An even round leaves 1 byte, the
    // next odd round takes all 4 held, so the ring never fills and no write is cut short.
    read += Read(round % 2 == 0 ? 2 : 4);
  }
  read += Read(8);
  EXPECT_EQ(written, read);
}

TEST_F(RingBufferTest, GrowthKeepsWrappedBytesInOrder) {
  ASSERT_EQ(1, ring_.Create(8, 8, true));
  ASSERT_EQ(6u, Write("abcdef"));
  EXPECT_EQ("abcd", Read(4));
  ASSERT_EQ(3u, Write("ghi"));  // wraps: "ef" at the end, "ghi" from index 6 over the end
  ASSERT_EQ(8u, ring_.GetCapacity());
  // Five bytes are held and 2 are free, so one step of 8 is added (6 / 8 + 1 = 1).
  ASSERT_EQ(6u, Write("jklmno"));  // does not fit: grows and unwraps first
  EXPECT_EQ(16u, ring_.GetCapacity());
  EXPECT_EQ("efghijklmno", Read(20));
}

TEST_F(RingBufferTest, ReadWithoutRemoveThenSkipEmptiesThenSkipResetsPositions) {
  ASSERT_EQ(1, ring_.Create(8, 0, false));
  ASSERT_EQ(5u, Write("abcde"));
  EXPECT_EQ("abc", Read(3, false));
  EXPECT_EQ(5u, ring_.GetUsed()) << "a read without remove leaves the bytes";
  EXPECT_EQ("abcde", Read(5, false));
  ring_.Skip(5);
  EXPECT_EQ(0u, ring_.GetUsed());
  // A further Skip on the empty ring (it resets both positions) leaves it empty and usable
  // to its whole room.
  ring_.Skip(1);
  EXPECT_EQ(0u, ring_.GetUsed());
  EXPECT_EQ(7u, ring_.GetFree());
  // Filling all 7 places shows that no room was lost to the earlier positions.
  ASSERT_EQ(7u, Write("1234567"));
  EXPECT_EQ("1234567", Read(7, false));
  ring_.Skip(3);
  EXPECT_EQ("4567", Read(4, false));
}

TEST_F(RingBufferTest, SkipOfZeroOnANonEmptyRingChangesNothing) {
  ASSERT_EQ(1, ring_.Create(8, 0, false));
  ASSERT_EQ(3u, Write("abc"));
  // Skip(0) must not be taken for the reset that a Skip on an empty ring performs.
  ring_.Skip(0);
  EXPECT_EQ(3u, ring_.GetUsed());
  EXPECT_EQ("abc", Read(3));
}

TEST_F(RingBufferTest, SkipRemovesAtMostWhatIsHeld) {
  ASSERT_EQ(1, ring_.Create(8, 0, false));
  ASSERT_EQ(3u, Write("abc"));
  // The count is cut to the 3 bytes held. The write and read that follow show that the positions
  // still agree afterwards.
  ring_.Skip(100);
  EXPECT_EQ(0u, ring_.GetUsed());
  ASSERT_EQ(2u, Write("de"));
  EXPECT_EQ("de", Read(8));
}

TEST_F(RingBufferTest, ResizeMovesHeldBytesToTheStart) {
  ASSERT_EQ(1, ring_.Create(8, 0, false));
  ASSERT_EQ(6u, Write("abcdef"));
  EXPECT_EQ("abcd", Read(4));
  ASSERT_EQ(4u, Write("ghij"));   // wrapped
  ASSERT_EQ(1, ring_.Resize(8));  // same capacity: nothing to do
  // The smallest capacity that still works, 6 held plus 1 spare, so the ring is full afterwards.
  ASSERT_EQ(1, ring_.Resize(7));  // 6 held bytes fit in 7
  EXPECT_EQ(7u, ring_.GetCapacity());
  EXPECT_EQ(6u, ring_.GetUsed());
  EXPECT_EQ(0u, ring_.GetFree());
  EXPECT_EQ("efghij", Read(10));
}

TEST_F(RingBufferTest, ResizeBelowTheHeldBytesIsRefusedAndKeepsThem) {
  ASSERT_EQ(1, ring_.Create(16, 0, false));
  ASSERT_EQ(6u, Write("abcdef"));
  // A refused Resize returns 0 and must leave both the capacity and the bytes as they were.
  EXPECT_EQ(0, ring_.Resize(6)) << "6 bytes need a capacity of 7";
  EXPECT_EQ(0, ring_.Resize(3));
  EXPECT_EQ(16u, ring_.GetCapacity());
  EXPECT_EQ("abcdef", Read(16));
}

TEST_F(RingBufferTest, ReadWithALongerDestinationCopiesOnlyWhatIsHeld) {
  ASSERT_EQ(1, ring_.Create(8, 0, false));
  ASSERT_EQ(2u, Write("xy"));
  // The filler differs from the bytes written, so a copy past the 2 held bytes would be seen.
  std::vector<uint8_t> out(8, 0xEE);
  EXPECT_EQ(2u, ring_.Read(out.data(), 8, true));
  EXPECT_EQ('x', out[0]);
  EXPECT_EQ('y', out[1]);
  EXPECT_EQ(0xEE, out[2]) << "nothing beyond the held bytes is written";
}

}  // namespace
}  // namespace msgproxy
