#include "runtime/adaptive_spin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace msgproxy {
namespace {

using std::chrono::microseconds;
using Clock = CpuContention::Clock;

// The context switches and processor time the spins of a test see: they move only when the
// test says so, so that a loaded machine preempting the test's thread does not change what the
// test checks.
std::atomic<int64_t> g_preemptions{0};
std::atomic<int64_t> g_sleeps{0};
std::atomic<int64_t> g_cpu_ns{0};
ThreadSchedule TestSchedule() {
  return {g_preemptions.load(), g_sleeps.load(), std::chrono::nanoseconds(g_cpu_ns.load())};
}
// The time at which the spins of a test judge preemptions: it moves only when the test moves it.
std::atomic<Clock::rep> g_now{Clock::now().time_since_epoch().count()};
Clock::time_point TestNow() { return Clock::time_point(Clock::duration(g_now.load())); }
void Advance(Clock::duration by) { g_now.fetch_add(by.count()); }
// The thread ran for `by` (its processor time and the clock both move).
void RunFor(Clock::duration by) {
  Advance(by);
  g_cpu_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count());
}
// The thread was preempted and waited `waited` for a processor again.
void Preempt(Clock::duration waited) {
  g_preemptions.fetch_add(1);
  Advance(waited);
}

// A spin of the test's own: its own contention state, preemption count and clock.
class TestSpin : public AdaptiveSpin {
 public:
  explicit TestSpin(microseconds full = microseconds(0), LookBudget* budget = &LookBudget::Shared(),
                    CpuContention* contention = nullptr)
      : AdaptiveSpin(full, budget, contention != nullptr ? contention : &own_, &TestSchedule,
                     &TestNow) {}

 private:
  static CpuContention own_;
};
CpuContention TestSpin::own_;

TEST(AdaptiveSpinTest, ZeroNeverLooks) {
  TestSpin spin;
  EXPECT_FALSE(spin.enabled());
  int calls = 0;
  AdaptiveSpin::Clock::time_point started{};
  EXPECT_FALSE(spin.Look([&] { return ++calls > 0; }, &started));
  EXPECT_EQ(0, calls);
  EXPECT_NE(AdaptiveSpin::Clock::time_point{}, started) << "the start of the wait is still given";
}

TEST(AdaptiveSpinTest, WorkFoundKeepsTheWholeLook) {
  TestSpin spin(microseconds(200));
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
  TestSpin spin(microseconds(64));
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
    TestSpin spin(std::chrono::seconds(30), &budget);
    AdaptiveSpin::Clock::time_point started{};
    EXPECT_TRUE(spin.Look(
        [&] {
          looking = true;
          return release.load();
        },
        &started));
  });
  while (!looking.load()) std::this_thread::yield();
  TestSpin second(microseconds(64), &budget);
  AdaptiveSpin::Clock::time_point started{};
  int calls = 0;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(second.Look([&] { return ++calls > 0; }, &started));
  EXPECT_EQ(0, calls);
  release = true;
  first.join();
  EXPECT_TRUE(second.Look([&] { return ++calls > 0; }, &started));
  EXPECT_EQ(1, calls) << "still the whole look: the refused ones did not shorten it";
}

// A thread kept off its processor for long by a preemption does not look and reports
// contention; while the report holds no thread looks (their tests are not called, their looks
// keep their length); a report that no longer holds lets them look again.
TEST(AdaptiveSpinTest, APreemptedThreadStopsEveryLookWhileTheReportHolds) {
  CpuContention contention;
  TestSpin first(microseconds(64), &LookBudget::Shared(), &contention);
  TestSpin second(microseconds(64), &LookBudget::Shared(), &contention);
  AdaptiveSpin::Clock::time_point started{};
  int calls = 0;
  EXPECT_TRUE(first.Look([&] { return ++calls > 0; }, &started)) << "not preempted: it looks";
  EXPECT_TRUE(second.Look([&] { return ++calls > 0; }, &started));
  RunFor(microseconds(100));
  Preempt(std::chrono::milliseconds(3));  // another thread's slice on the first one's processor
  calls = 0;
  EXPECT_FALSE(first.Look([&] { return ++calls > 0; }, &started));
  EXPECT_TRUE(contention.Contended(TestNow()));
  EXPECT_FALSE(second.Look([&] { return ++calls > 0; }, &started));
  EXPECT_FALSE(first.Look([&] { return ++calls > 0; }, &started));
  EXPECT_EQ(0, calls) << "no look while the report holds";
  Advance(CpuContention::kHold);
  EXPECT_TRUE(first.Look([&] { return ++calls > 0; }, &started)) << "the hold is over";
  EXPECT_TRUE(second.Look([&] { return ++calls > 0; }, &started));
}

// Which spells between two waits of one thread report contention: only one in which it was
// preempted, did not sleep, and had less processor time than the time that passed by at least
// PreemptionWatch::kLongWait. A spell with a sleep in it is not judged (the sleep hides the
// wait), and each spell is judged once, at the wait that ends it.
TEST(AdaptiveSpinTest, OnlyALongWaitAfterAPreemptionReportsContention) {
  const auto wait = PreemptionWatch::kLongWait;
  enum Step { kRun, kPreemptShort, kPreemptLong, kPreemptJustLong, kSleep, kWait };
  struct {
    const char* name;
    std::vector<Step> steps;  // kWait: the thread waits for work (a look, or none)
    bool contended;
  } cases[] = {
      {"running, never preempted", {kRun, kWait, kRun, kWait}, false},
      {"a short preemption (a kernel worker, a move)", {kRun, kPreemptShort, kRun, kWait}, false},
      {"short preemptions, one after the other",
       {kPreemptShort, kWait, kPreemptShort, kWait, kPreemptShort, kWait}, false},
      {"a preemption that waited a slice", {kRun, kPreemptLong, kRun, kWait}, true},
      {"a preemption that waited just the long wait", {kPreemptJustLong, kWait}, true},
      {"a long wait after a preemption, but a sleep too", {kSleep, kPreemptLong, kWait}, false},
      {"a long preemption before the first wait (nothing to compare with)", {}, false},
      {"short, then long", {kPreemptShort, kWait, kRun, kPreemptLong, kWait}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CpuContention contention;
    TestSpin spin(microseconds(64), &LookBudget::Shared(), &contention);
    AdaptiveSpin::Clock::time_point started{};
    int calls = 0;
    if (c.steps.empty()) Preempt(10 * wait);  // before the first wait, which takes the counts
    ASSERT_TRUE(spin.Look([&] { return ++calls > 0; }, &started));
    for (Step step : c.steps) {
      switch (step) {
        case kRun:
          RunFor(4 * wait);
          break;
        case kPreemptShort:
          Preempt(wait / 10);
          break;
        case kPreemptLong:
          Preempt(6 * wait);
          break;
        case kPreemptJustLong:
          Preempt(wait);
          break;
        case kSleep:
          g_sleeps.fetch_add(1);
          Advance(20 * wait);
          break;
        case kWait:
          spin.Look([&] { return ++calls > 0; }, &started);
          break;
      }
    }
    EXPECT_EQ(contention.Contended(TestNow()), c.contended);
    Advance(2 * CpuContention::kHold);  // the next case starts long after
  }
}

TEST(AdaptiveSpinTest, ALookAfterTheHoldFindsWorkAsBefore) {
  CpuContention contention;
  contention.Report(Clock::now() - 2 * CpuContention::kHold);  // long past
  TestSpin spin(microseconds(64), &LookBudget::Shared(), &contention);
  AdaptiveSpin::Clock::time_point started{};
  int calls = 0;
  EXPECT_TRUE(spin.Look([&] { return ++calls == 2; }, &started));
  EXPECT_EQ(2, calls);
}

TEST(CpuContentionTest, AReportHoldsForTheHoldAndNoLonger) {
  CpuContention contention;
  const Clock::time_point t = Clock::now();
  EXPECT_FALSE(contention.Contended(t)) << "never reported";
  contention.Report(t);
  EXPECT_TRUE(contention.Contended(t));
  EXPECT_TRUE(contention.Contended(t + CpuContention::kHold - microseconds(1)));
  EXPECT_FALSE(contention.Contended(t + CpuContention::kHold));
  // A later report holds longer; an earlier one does not shorten it.
  contention.Report(t + std::chrono::milliseconds(500));
  EXPECT_TRUE(contention.Contended(t + CpuContention::kHold));
  contention.Report(t - std::chrono::milliseconds(500));
  EXPECT_TRUE(contention.Contended(t + CpuContention::kHold + std::chrono::milliseconds(499)));
  EXPECT_FALSE(contention.Contended(t + CpuContention::kHold + std::chrono::milliseconds(500)));
}

TEST(PreemptionWatchTest, EachSpellIsJudgedOnceAtTheCheckThatEndsIt) {
  PreemptionWatch watch(&TestSchedule);
  Preempt(10 * PreemptionWatch::kLongWait);
  EXPECT_FALSE(watch.LongPreemptionSinceLastCheck(TestNow())) << "the first check takes counts";
  Preempt(10 * PreemptionWatch::kLongWait);
  EXPECT_TRUE(watch.LongPreemptionSinceLastCheck(TestNow()));
  EXPECT_FALSE(watch.LongPreemptionSinceLastCheck(TestNow())) << "judged once";
  RunFor(10 * PreemptionWatch::kLongWait);
  EXPECT_FALSE(watch.LongPreemptionSinceLastCheck(TestNow())) << "it ran the whole spell";
}

// The kernel's counts of the calling thread: its processor time grows while it works, its
// voluntary switches when it sleeps.
TEST(PreemptionWatchTest, TheThreadsOwnCountsAreRead) {
  const ThreadSchedule before = ReadThreadSchedule();
  EXPECT_GE(before.preemptions, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (std::chrono::steady_clock::now() < until) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const ThreadSchedule after = ReadThreadSchedule();
  EXPECT_GE(after.preemptions, before.preemptions);
  EXPECT_GT(after.sleeps, before.sleeps);
  EXPECT_GT(after.cpu, before.cpu);
}

TEST(AdaptiveSpinTest, TheModulesBudgetHasAPlace) {
  LookBudget& shared = LookBudget::Shared();
  EXPECT_EQ(&shared, &LookBudget::Shared());
  ASSERT_TRUE(shared.TryTake());
  shared.Give();
}

}  // namespace
}  // namespace msgproxy
