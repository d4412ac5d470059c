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

// The preemptions the spins of a test see: they move only when the test says so, so that a
// loaded machine preempting the test's thread does not change what the test checks.
std::atomic<int64_t> g_preemptions{0};
int64_t TestPreemptions() { return g_preemptions.load(); }
// The time at which the spins of a test judge preemptions: it moves only when the test moves it.
std::atomic<Clock::rep> g_now{Clock::now().time_since_epoch().count()};
Clock::time_point TestNow() { return Clock::time_point(Clock::duration(g_now.load())); }
void Advance(Clock::duration by) { g_now.fetch_add(by.count()); }

// A spin of the test's own: its own contention state, preemption count and clock.
class TestSpin : public AdaptiveSpin {
 public:
  explicit TestSpin(microseconds full = microseconds(0), LookBudget* budget = &LookBudget::Shared(),
                    CpuContention* contention = nullptr)
      : AdaptiveSpin(full, budget, contention != nullptr ? contention : &own_, &TestPreemptions,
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

// A thread preempted again soon after an earlier preemption does not look and reports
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
  g_preemptions.fetch_add(1);  // the first thread's processor was taken from it
  EXPECT_TRUE(first.Look([&] { return ++calls > 0; }, &started)) << "once says nothing yet";
  Advance(AdaptiveSpin::kRepeatedPreemption / 2);
  g_preemptions.fetch_add(1);  // and soon taken again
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

// Which preemptions of one thread report contention: only one that comes within
// kRepeatedPreemption of the thread's previous one. A preemption seen at a wait that did not
// look (a hold, a look shrunk to none) is still the thread's previous one: it is never counted
// again at a later wait.
TEST(AdaptiveSpinTest, OnlyARepeatedPreemptionReportsContention) {
  const auto repeat = AdaptiveSpin::kRepeatedPreemption;
  struct {
    const char* name;
    std::vector<Clock::duration> gaps;  // between the thread's preemptions, each seen at a wait
    bool contended;
  } cases[] = {
      {"one preemption (pinned to another processor)", {}, false},
      {"two, far apart", {20 * repeat}, false},
      {"three, each far from the one before", {20 * repeat, 20 * repeat}, false},
      {"two within the repeat", {repeat / 2}, true},
      {"two just at the repeat", {repeat}, true},
      {"far apart, then close", {20 * repeat, repeat / 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CpuContention contention;
    TestSpin spin(microseconds(64), &LookBudget::Shared(), &contention);
    AdaptiveSpin::Clock::time_point started{};
    int calls = 0;
    ASSERT_TRUE(spin.Look([&] { return ++calls > 0; }, &started));
    g_preemptions.fetch_add(1);
    spin.Look([&] { return ++calls > 0; }, &started);
    for (Clock::duration gap : c.gaps) {
      Advance(gap);
      spin.Look([&] { return ++calls > 0; }, &started);  // a wait without a preemption
      g_preemptions.fetch_add(1);
      spin.Look([&] { return ++calls > 0; }, &started);
    }
    EXPECT_EQ(contention.Contended(TestNow()), c.contended);
    Advance(2 * CpuContention::kHold);  // the next case starts long after
  }
}

// A thread whose look had shrunk to none still takes its count at each wait: a preemption of
// an idle spell is judged when it was seen, not at the first look after the spell, where it
// would seem to come just before the next one.
TEST(AdaptiveSpinTest, APreemptionInAnIdleSpellIsNotNewAfterIt) {
  const auto repeat = AdaptiveSpin::kRepeatedPreemption;
  CpuContention contention;
  TestSpin spin(microseconds(64), &LookBudget::Shared(), &contention);
  AdaptiveSpin::Clock::time_point started{};
  int calls = 0;
  spin.Look([&] { return ++calls < 0; }, &started);  // takes the count
  g_preemptions.fetch_add(1);
  spin.Look([&] { return ++calls < 0; }, &started);
  for (int i = 0; i < 10; ++i) spin.Look([&] { return ++calls < 0; }, &started);  // to none
  Advance(20 * repeat);
  g_preemptions.fetch_add(1);
  calls = 0;
  spin.Look([&] { return ++calls < 0; }, &started);
  EXPECT_EQ(0, calls) << "no look, but the preemption is seen";
  Advance(CpuContention::kHold);
  spin.Slept(AdaptiveSpin::Clock::now());  // work came soon after a wait: the whole look is back
  EXPECT_TRUE(spin.Look([&] { return ++calls == 2; }, &started));
  Advance(repeat / 5);
  g_preemptions.fetch_add(1);
  spin.Look([&] { return ++calls < 0; }, &started);
  EXPECT_FALSE(contention.Contended(TestNow())) << "a second away from the one before";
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

TEST(PreemptionWatchTest, TellsWhetherTheCountMovedSinceTheLastCheck) {
  PreemptionWatch watch(&TestPreemptions);
  g_preemptions.fetch_add(5);
  EXPECT_FALSE(watch.PreemptedSinceLastCheck()) << "the first check only takes the count";
  EXPECT_FALSE(watch.PreemptedSinceLastCheck());
  g_preemptions.fetch_add(1);
  EXPECT_TRUE(watch.PreemptedSinceLastCheck());
  EXPECT_FALSE(watch.PreemptedSinceLastCheck());
}

TEST(PreemptionWatchTest, TheThreadsOwnCountIsRead) {
  const int64_t before = ThreadPreemptions();
  EXPECT_GE(before, 0);
  EXPECT_GE(ThreadPreemptions(), before);
}

TEST(AdaptiveSpinTest, TheModulesBudgetHasAPlace) {
  LookBudget& shared = LookBudget::Shared();
  EXPECT_EQ(&shared, &LookBudget::Shared());
  ASSERT_TRUE(shared.TryTake());
  shared.Give();
}

}  // namespace
}  // namespace msgproxy
