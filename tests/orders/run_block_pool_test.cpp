#include "orders/run_block_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace msgproxy {
namespace {

bool Aligned(const void* block) {
  return reinterpret_cast<uintptr_t>(block) % kRunBlockAlignment == 0;
}

// The owner's reference is given up by Release, never by delete.
struct PoolFixture : ::testing::Test {
  void TearDown() override {
    if (pool != nullptr) pool->Release();
  }
  RunBlockPool* pool = new RunBlockPool;
};

TEST(RunBlockTest, BlocksOfAnySizeAreAlignedToACacheLineAndWholeToWrite) {
  for (size_t size : {size_t{1}, size_t{63}, size_t{4096}, kPooledBlockSize + 1}) {
    void* block = NewRunBlock(size);
    ASSERT_NE(nullptr, block);
    EXPECT_TRUE(Aligned(block)) << size;
    std::memset(block, 0xA5, size);
    DeleteRunBlock(block);
  }
}

TEST_F(PoolFixture, AGivenBlockIsKeptAndTakenAgain) {
  void* first = pool->Take();
  ASSERT_NE(nullptr, first);
  EXPECT_TRUE(Aligned(first));
  std::memset(first, 0, kPooledBlockSize);
  EXPECT_EQ(0u, pool->KeptBlocks());
  pool->Give(first);
  EXPECT_EQ(1u, pool->KeptBlocks());
  EXPECT_EQ(first, pool->Take());
  EXPECT_EQ(0u, pool->KeptBlocks());
  pool->Give(first);
}

TEST_F(PoolFixture, KeepsNoMoreThanItsLimitOfUnusedBlocks) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < kPooledBlocks + 3; ++i) blocks.push_back(pool->Take());
  for (void* block : blocks) pool->Give(block);
  EXPECT_EQ(kPooledBlocks, pool->KeptBlocks());  // the others went back to the allocator
}

// A thread left behind may give its block back after the queue that owned the pool is gone.
TEST_F(PoolFixture, ABlockGivenBackAfterTheOwnerReleasedThePoolStillFindsIt) {
  void* kept = pool->Take();
  void* out = pool->Take();
  pool->Give(kept);
  RunBlockPool* orphan = pool;
  pool = nullptr;
  orphan->Release();  // the owner is done; the block still out keeps the pool alive
  std::memset(out, 1, kPooledBlockSize);
  orphan->Give(out);  // the last reference: frees the pool and both blocks (ASan sees a leak)
}

TEST_F(PoolFixture, ThreadsTakeAndGiveAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 2000; ++i) {
        auto* block = static_cast<uint8_t*>(pool->Take());
        ASSERT_NE(nullptr, block);
        block[0] = 1;
        block[kPooledBlockSize - 1] = 1;
        pool->Give(block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(pool->KeptBlocks(), kPooledBlocks);
}

}  // namespace
}  // namespace msgproxy
