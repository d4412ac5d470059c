/*
 * Checks when the timer thread calls its runnable, in what order, and how it stops. A recording
 * runnable notes each callback under a mutex on the timer's thread, while the test thread polls
 * copies of those notes until enough has happened. Most tests set a period, call Start, wait for a
 * condition, call Stop and then compare the whole event list with the expected lifetime. That list
 * is final only once Stop has returned, because Stop joins the thread. Timing checks use lower
 * bounds or wide margins, so a slow machine does not break them.
 */
#include "runtime/timer_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace msgproxy {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::WaitUntil;

// Records every callback; OnTimer's result for tick n (1-based) comes from `on_tick`.
class TestRunnable final : public ITimerThreadRunnable {
 public:
  int32_t OnTimerThreadStart() override {
    Add("Start");
    return start_status;
  }
  // The tick is recorded before `on_tick` runs, so one that throws or blocks is counted too.
  int32_t OnTimer() override {
    int n;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back("Tick");
      ticks_.push_back(Clock::now());
      threads_.push_back(std::this_thread::get_id());
      n = static_cast<int>(ticks_.size());
    }
    // Runs after the lock is released. A blocking `on_tick` would otherwise hold up the test
    // thread in TickCount, and StopDuringOnTimerTakesEffectWhenItReturns could never get to its
    // Stop.
    return on_tick ? on_tick(n) : 0;
  }
  int32_t OnTimerThreadEnd() override {
    Add("End");
    return 0;
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Returns a copy, so the caller can go through it while the timer adds more.
  std::vector<Clock::time_point> Ticks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ticks_;
  }
  size_t TickCount() { return Ticks().size(); }
  size_t Count(const std::string& event) {
    auto events = Events();
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

  // Read on the timer's thread without the lock, so it must be set before Start. A negative value
  // ends the thread with neither ticks nor "End".
  int32_t start_status = 0;
  std::function<int32_t(int)> on_tick;  // set before Start

 private:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }

  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<Clock::time_point> ticks_;
  std::vector<std::thread::id> threads_;
};

// The callbacks of one thread: Start, n ticks, End.
std::vector<std::string> Lifetime(size_t ticks) {
  std::vector<std::string> events = {"Start"};
  events.insert(events.end(), ticks, "Tick");
  events.push_back("End");
  return events;
}

class TimerThreadTest : public ::testing::Test {
 protected:
  TestRunnable runnable_;
  // Declared after `runnable_` and so destroyed before it: the destructor stops the loop while the
  // runnable it calls still exists.
  CTimerThread timer_{&runnable_};
};

TEST_F(TimerThreadTest, PeriodIs1000MillisecondsAtConstruction) {
  EXPECT_EQ(1000, timer_.GetPeriod());
}

TEST_F(TimerThreadTest, FirstTickComesOneFullPeriodAfterStartAndTicksAreSpaced) {
  timer_.SetPeriod(200);
  // Taken before Start, so the measured gap can only be longer than the timer's own wait.
  auto started = Clock::now();
  ASSERT_EQ(1, timer_.Start());
  ASSERT_TRUE(WaitUntil([&] { return runnable_.TickCount() >= 3; }));
  timer_.Stop();
  auto ticks = runnable_.Ticks();
  EXPECT_GE(ticks[0] - started, milliseconds(200)) << "no tick within the first period";
  // Only a minimum is checked, since scheduling can delay a tick by any amount.
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], milliseconds(200));
  EXPECT_EQ(Lifetime(ticks.size()), runnable_.Events());
  for (auto id : runnable_.Threads()) EXPECT_NE(std::this_thread::get_id(), id);
}

TEST_F(TimerThreadTest, NoTickBeforeTheFirstPeriodEnds) {
  timer_.SetPeriod(60000);
  ASSERT_EQ(1, timer_.Start());
  ASSERT_TRUE(WaitUntil([&] { return runnable_.Count("Start") == 1; }));
  std::this_thread::sleep_for(milliseconds(300));
  timer_.Stop();  // interrupts the wait at once
  EXPECT_EQ(Lifetime(0), runnable_.Events());
}

TEST_F(TimerThreadTest, APeriodSetInsideOnTimerGovernsTheNextWait) {
  timer_.SetPeriod(20);
  runnable_.on_tick = [this](int n) {
    // Runs on the timer's own thread before the next wait begins, so exactly 3 ticks are expected,
    // with no allowance for a wait under way.
    if (n == 3) timer_.SetPeriod(60000);
    return 0;
  };
  ASSERT_EQ(1, timer_.Start());
  ASSERT_TRUE(WaitUntil([&] { return runnable_.TickCount() >= 3; }));
  std::this_thread::sleep_for(milliseconds(400));  // about 20 more ticks at the old period
  EXPECT_EQ(3u, runnable_.TickCount());
  timer_.Stop();
  EXPECT_EQ(Lifetime(3), runnable_.Events());
}

TEST_F(TimerThreadTest, APeriodSetFromAnotherThreadTakesEffectAtTheNextWait) {
  timer_.SetPeriod(20);
  ASSERT_EQ(1, timer_.Start());
  ASSERT_TRUE(WaitUntil([&] { return runnable_.TickCount() >= 2; }));
  timer_.SetPeriod(60000);
  // Read after SetPeriod, so a tick that lands between the two calls is already counted in `seen`.
  size_t seen = runnable_.TickCount();
  std::this_thread::sleep_for(milliseconds(400));
  // A wait already begun may still end at the old period: at most one more tick.
  EXPECT_LE(runnable_.TickCount(), seen + 1);
  timer_.Stop();
}

TEST_F(TimerThreadTest, NegativeOnTimerEndsTheLoopWithOnTimerThreadEnd) {
  timer_.SetPeriod(10);
  runnable_.on_tick = [](int) { return -1; };
  ASSERT_EQ(1, timer_.Start());
  ASSERT_TRUE(WaitUntil([&] { return runnable_.Count("End") == 1; }));
  EXPECT_EQ(Lifetime(1), runnable_.Events());
  // Start reports success but starts no new thread. The last check proves it, since a second run
  // would add another "Start".
  EXPECT_EQ(1, timer_.Start()) << "the ended thread stays recorded until Stop";
  timer_.Stop();
  EXPECT_EQ(Lifetime(1), runnable_.Events());
}

TEST_F(TimerThreadTest, AnExceptionFromOnTimerKeepsTheLoopGoing) {
  timer_.SetPeriod(10);
  runnable_.on_tick = [](int n) -> int32_t {
    // Ticks 1 and 2 throw, so reaching tick 4 shows that the loop outlived both. The event list
    // then shows a single Start and End around all of them.
    if (n <= 2) throw std::runtime_error("tick failed");
    return 0;
  };
  ASSERT_EQ(1, timer_.Start());
  ASSERT_TRUE(WaitUntil([&] { return runnable_.TickCount() >= 4; }));
  timer_.Stop();
  EXPECT_EQ(Lifetime(runnable_.TickCount()), runnable_.Events());
}

TEST_F(TimerThreadTest, NegativeOnTimerThreadStartEndsTheThreadSilently) {
  runnable_.start_status = -1;
  timer_.SetPeriod(10);
  ASSERT_EQ(1, timer_.Start());
  ASSERT_TRUE(WaitUntil([&] { return runnable_.Count("Start") == 1; }));
  // As after a negative tick, the ended thread is still recorded, so this call does not run
  // OnTimerThreadStart again.
  EXPECT_EQ(1, timer_.Start());
  timer_.Stop();  // joins
  EXPECT_EQ((std::vector<std::string>{"Start"}), runnable_.Events());
}

TEST_F(TimerThreadTest, StopThenStartBeginsAgainWithOnTimerThreadStart) {
  timer_.SetPeriod(10);
  ASSERT_EQ(1, timer_.Start());
  ASSERT_TRUE(WaitUntil([&] { return runnable_.TickCount() >= 1; }));
  timer_.Stop();
  size_t first = runnable_.TickCount();
  ASSERT_EQ(1, timer_.Start());
  ASSERT_TRUE(WaitUntil([&] { return runnable_.TickCount() >= first + 1; }));
  timer_.Stop();
  // The runnable keeps its notes across both runs, so the second run's ticks are the total less
  // `first`. With 2 ticks of 5 in the first run the list is Start, 2 ticks, End, Start, 3 ticks,
  // End.
  std::vector<std::string> expected = Lifetime(first);
  for (const auto& e : Lifetime(runnable_.TickCount() - first)) expected.push_back(e);
  EXPECT_EQ(expected, runnable_.Events());
}

TEST_F(TimerThreadTest, StartTwiceRunsOneThread) {
  timer_.SetPeriod(10);
  EXPECT_EQ(1, timer_.Start());
  EXPECT_EQ(1, timer_.Start());
  ASSERT_TRUE(WaitUntil([&] { return runnable_.TickCount() >= 3; }));
  timer_.Stop();
  EXPECT_EQ(1u, runnable_.Count("Start"));
  auto threads = runnable_.Threads();
  // Equal ids show that all ticks came from one thread, which the single "Start" alone would not
  // prove.
  for (auto id : threads) EXPECT_EQ(threads[0], id);
}

TEST_F(TimerThreadTest, StopDuringOnTimerTakesEffectWhenItReturns) {
  timer_.SetPeriod(10);
  runnable_.on_tick = [](int) {
    // Holds the first tick open until Stop is called from the test thread. The limit of 10000 ms
    // keeps a missing stop request from hanging the test. Returning 0 asks for more ticks, so the
    // loop ends through the stop request alone.
    WaitUntil([] { return BoundedThread::StopRequested(); }, milliseconds(10000));
    return 0;
  };
  ASSERT_EQ(1, timer_.Start());
  ASSERT_TRUE(WaitUntil([&] { return runnable_.TickCount() == 1; }));
  timer_.Stop();
  EXPECT_EQ(Lifetime(1), runnable_.Events());
}

TEST_F(TimerThreadTest, StopOfANeverStartedTimerDoesNothing) {
  timer_.Stop();
  timer_.Stop();
  EXPECT_TRUE(runnable_.Events().empty());
}

TEST(TimerThreadLifetimeTest, DestructorStopsTheLoop) {
  TestRunnable runnable;
  {
    // The inner scope ends the timer before the runnable. "End" must be recorded by the closing
    // brace, so the destructor has to cut the 60000 ms wait short and wait for the thread.
    CTimerThread timer(&runnable);
    timer.SetPeriod(60000);
    ASSERT_EQ(1, timer.Start());
    ASSERT_TRUE(WaitUntil([&] { return runnable.Count("Start") == 1; }));
  }
  EXPECT_EQ(Lifetime(0), runnable.Events());
}

// StopRequested takes no object and answers for the calling thread, which here is the test's own.
TEST(BoundedThreadTest, StopRequestedIsFalseOutsideItsThreads) {
  EXPECT_FALSE(BoundedThread::StopRequested());
}

}  // namespace
}  // namespace msgproxy
