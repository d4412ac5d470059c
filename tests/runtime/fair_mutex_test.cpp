#include "runtime/fair_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace msgproxy {
namespace {

// A holder that lets go and asks again at once comes after the thread that was waiting.
TEST(FairMutexTest, AWaiterGoesBeforeTheHolderAsksAgain) {
  FairMutex mutex;
  std::atomic<bool> waiter_had_it{false};
  mutex.lock();
  std::thread waiter([&] {
    mutex.lock();
    waiter_had_it = true;
    mutex.unlock();
  });
  ASSERT_TRUE(test::WaitUntil([&] { return mutex.queued() == 2; }));
  mutex.unlock();
  mutex.lock();
  EXPECT_TRUE(waiter_had_it.load());
  mutex.unlock();
  waiter.join();
  EXPECT_EQ(0u, mutex.queued());
}

TEST(FairMutexTest, TurnsComeInTheOrderAsked) {
  FairMutex mutex;
  std::vector<int> order;
  mutex.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      std::lock_guard<FairMutex> lock(mutex);
      order.push_back(i);
    });
    // Each waits before the next one asks.
    ASSERT_TRUE(test::WaitUntil([&] { return mutex.queued() == static_cast<uint64_t>(i) + 2; }));
  }
  mutex.unlock();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), order);
}

}  // namespace
}  // namespace msgproxy
