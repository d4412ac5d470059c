#include "runtime/adaptive_spin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace msgproxy {
namespace {

using std::chrono::microseconds;

TEST(AdaptiveSpinTest, ZeroNeverLooks) {
  AdaptiveSpin spin;
  EXPECT_FALSE(spin.enabled());
  int calls = 0;
  AdaptiveSpin::Clock::time_point started{};
  EXPECT_FALSE(spin.Look([&] { return ++calls > 0; }, &started));
  EXPECT_EQ(0, calls);
  EXPECT_NE(AdaptiveSpin::Clock::time_point{}, started) << "the start of the wait is still given";
}

TEST(AdaptiveSpinTest, WorkFoundKeepsTheWholeLook) {
  AdaptiveSpin spin(microseconds(200));
  AdaptiveSpin::Clock::time_point started{};
  for (int i = 0; i < 20; ++i) {
    int calls = 0;
    ASSERT_TRUE(spin.Look([&] { return ++calls == 3; }, &started));
    EXPECT_EQ(3, calls) << "the look ends as soon as the work is there";
  }
}

// Each look that finds nothing halves the next one; after enough of them the thread no longer
// looks at all (the test is not called), until work comes within a whole look of a wait.
TEST(AdaptiveSpinTest, MissesShrinkTheLookToNoneAndAPromptWakeBringsItBack) {
  AdaptiveSpin spin(microseconds(64));
  AdaptiveSpin::Clock::time_point started{};
  int looks = 0;
  for (;;) {
    int calls = 0;
    EXPECT_FALSE(spin.Look([&] { return ++calls < 0; }, &started));
    if (calls == 0) break;
    ASSERT_LT(++looks, 10) << "the look never shrank to none";
  }
  EXPECT_EQ(7, looks) << "64, 32, 16, 8, 4, 2 and 1 us, then none";
  // A sleep that ended long after its start leaves the look at none.
  spin.Slept(AdaptiveSpin::Clock::now() - std::chrono::seconds(1));
  int calls = 0;
  spin.Look([&] { return ++calls < 0; }, &started);
  EXPECT_EQ(0, calls);
  // Work that came soon after the wait began: the next wait looks again.
  spin.Slept(AdaptiveSpin::Clock::now());
  EXPECT_TRUE(spin.Look([&] { return ++calls == 2; }, &started));
  EXPECT_EQ(2, calls);
}

// While one thread looks with the only place of its budget, another does not look at all (its
// test is not called and its next look keeps its length); once the place is given back, it
// looks again.
TEST(AdaptiveSpinTest, AThreadWithoutAPlaceInTheBudgetDoesNotLook) {
  LookBudget budget(1);
  std::atomic<bool> looking{false};
  std::atomic<bool> release{false};
  std::thread first([&] {
    AdaptiveSpin spin(std::chrono::seconds(30), &budget);
    AdaptiveSpin::Clock::time_point started{};
    EXPECT_TRUE(spin.Look(
        [&] {
          looking = true;
          return release.load();
        },
        &started));
  });
  while (!looking.load()) std::this_thread::yield();
  AdaptiveSpin second(microseconds(64), &budget);
  AdaptiveSpin::Clock::time_point started{};
  int calls = 0;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(second.Look([&] { return ++calls > 0; }, &started));
  EXPECT_EQ(0, calls);
  release = true;
  first.join();
  EXPECT_TRUE(second.Look([&] { return ++calls > 0; }, &started));
  EXPECT_EQ(1, calls) << "still the whole look: the refused ones did not shorten it";
}

TEST(AdaptiveSpinTest, TheModulesBudgetHasAPlace) {
  LookBudget& shared = LookBudget::Shared();
  EXPECT_EQ(&shared, &LookBudget::Shared());
  ASSERT_TRUE(shared.TryTake());
  shared.Give();
}

}  // namespace
}  // namespace msgproxy
