/*
 * Drives a growing byte buffer through appends, resets and a refused allocation, and checks its
 * text, length, position and capacity after them. The rule behind the numbers is that an append
 * leaves the capacity above the position, so that a terminator fits without another allocation. A
 * subclass replaces the two storage methods to record block sizes and to make an allocation fail.
 */
#include "runtime/mem_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace msgproxy {
namespace {

// Counts the storage operations, and can refuse an allocation.
class CountingBuffer final : public CMemBuffer {
 public:
  // Virtual calls made while the base is being constructed or destroyed do not reach the overrides
  // here. Starting from capacity 0 leaves the allocations to later writes, where they are
  // recorded.
  CountingBuffer(uint32_t capacity, uint32_t step) : CMemBuffer(capacity, step) {}
  ~CountingBuffer() override = default;

  std::vector<uint32_t> allocations;
  int frees = 0;
  bool refuse = false;

 protected:
  uint8_t* Alloc(uint32_t size) override {
    if (refuse) return nullptr;
    allocations.push_back(size);
    return CMemBuffer::Alloc(size);
  }
  void Free(uint8_t* block) override {
    // A null block is not counted, so frees stays the number of real blocks given back.
    if (block) ++frees;
    CMemBuffer::Free(block);
  }
};

TEST(MemBufferTest, ZeroCapacityAndStepAllocates1024OnTheFirstPutByte) {
  CMemBuffer buffer(0, 0);
  EXPECT_EQ(nullptr, buffer.data());
  EXPECT_EQ(0u, buffer.capacity());
  buffer.PutByte('x');
  EXPECT_EQ(1024u, buffer.capacity());
  EXPECT_EQ(1u, buffer.length());
  EXPECT_EQ(1u, buffer.position());
  EXPECT_EQ("x", buffer.text());
}

// Ten bytes fill the ten exactly, leaving no place for the terminator, so one step is added: 10 +
// 4 = 14.
TEST(MemBufferTest, TenBytesIntoTenWithStepFourGiveFourteenAndTheTerminatorFits) {
  CMemBuffer buffer(10, 4);
  EXPECT_EQ(10u, buffer.capacity());
  buffer.Write("0123456789", 10);
  EXPECT_EQ(14u, buffer.capacity());
  EXPECT_EQ(10u, buffer.length());
  EXPECT_EQ(10u, buffer.position());
  EXPECT_STREQ("0123456789", buffer.c_str());
  EXPECT_EQ(14u, buffer.capacity()) << "the terminator at position 10 needed no growth";
}

TEST(MemBufferTest, WriteLengths) {
  struct Case {
    const char* name;
    const char* source;
    int32_t length;
    std::string text;
  };
  const Case cases[] = {
      {"zero length does nothing", "abc", 0, ""},
      {"negative length takes the text up to its terminator", "abc\0def", -1, "abc"},
      {"-5 is still the whole text", "hello", -5, "hello"},
      {"an explicit length may include zeros", "ab\0cd", 5, std::string("ab\0cd", 5)},
      {"negative length of an empty text", "", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMemBuffer buffer(0, 16);
    buffer.Write(c.source, c.length);
    EXPECT_EQ(c.text, buffer.text());
    EXPECT_EQ(c.text.size(), buffer.position());
    // A write that adds nothing may leave the buffer without storage, with capacity and position
    // both 0.
    if (!c.text.empty()) {
      EXPECT_GT(buffer.capacity(), buffer.position());
    }
  }
}

TEST(MemBufferTest, GrowsInWholeStepsAndKeepsTheContent) {
  CountingBuffer buffer(0, 256);
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    buffer.PutByte(static_cast<uint8_t>(c));
    expected += c;
    ASSERT_GT(buffer.capacity(), buffer.position()) << "room for a terminator after each append";
  }
  EXPECT_EQ(expected, buffer.text());
  EXPECT_EQ(1024u, buffer.capacity());
  // One allocation per step, never doubling: 256, 512, 768, 1024.
  EXPECT_EQ((std::vector<uint32_t>{256, 512, 768, 1024}), buffer.allocations);
  EXPECT_EQ(3, buffer.frees) << "each old block is freed once it is copied";
  // A write larger than one step jumps over several steps in one allocation.
  buffer.Write(std::string(2000, 'z').c_str(), 2000);
  // 3000 bytes and a terminator need twelve steps of 256: 12 * 256 = 3072.
  EXPECT_EQ(3072u, buffer.capacity());
  EXPECT_EQ(5u, buffer.allocations.size());
  EXPECT_EQ(expected + std::string(2000, 'z'), buffer.text());
}

TEST(MemBufferTest, ResetKeepsTheStorageAndWritesFromTheStart) {
  CMemBuffer buffer(0, 0);
  buffer.Write("first line", -1);
  uint8_t* storage = buffer.data();
  buffer.Reset();
  EXPECT_EQ(0u, buffer.length());
  EXPECT_EQ(0u, buffer.position());
  EXPECT_EQ(1024u, buffer.capacity());
  buffer.Write("2nd", -1);
  // The same address shows that the second text reused the block and did not replace it.
  EXPECT_EQ(storage, buffer.data());
  EXPECT_STREQ("2nd", buffer.c_str());
}

TEST(MemBufferTest, FailedGrowthThrowsAndKeepsTheContent) {
  CountingBuffer buffer(0, 4);
  buffer.Write("abc", 3);
  ASSERT_EQ(4u, buffer.capacity());
  buffer.refuse = true;
  // Eight bytes do not fit in 4, so this write has to ask for a new block and meets the refusal.
  EXPECT_THROW(buffer.Write("defgh", 5), std::bad_alloc);
  EXPECT_EQ("abc", buffer.text());
  EXPECT_EQ(4u, buffer.capacity());
  buffer.refuse = false;
  buffer.Write("d", 1);
  EXPECT_EQ("abcd", buffer.text());
}

TEST(MemBufferTest, CStrOfAnEmptyBufferIsAnEmptyText) {
  CMemBuffer buffer(0, 0);
  EXPECT_STREQ("", buffer.c_str());
  EXPECT_EQ(0u, buffer.length());
}

}  // namespace
}  // namespace msgproxy
