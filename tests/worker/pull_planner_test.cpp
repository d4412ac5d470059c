// The rules by which a worker coalesces records pulls and pauses an item after a failed one.
#include "worker/pull_planner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace msgproxy {
namespace {

constexpr int32_t kDate = 20251222;
constexpr int64_t kNow = 1000;
const std::string kItem = "ID1_K1";

PullRange Range(int32_t first, int32_t count, int32_t version = 3, int32_t date = kDate,
                int32_t flag = 1) {
  return PullRange{date, version, first, count, flag};
}

using Verdict = PullPlanner::Verdict;

TEST(PullCoversTest, RangesAndTheirSeries) {
  struct Case {
    const char* what;
    PullRange have;
    PullRange need;
    bool covers;
  } cases[] = {
      {"the same range", Range(4, 2), Range(4, 2), true},
      {"inside", Range(4, 10), Range(6, 3), true},
      {"ends at the same index", Range(4, 10), Range(10, 4), true},
      {"runs past the end", Range(4, 10), Range(10, 5), false},
      {"starts before", Range(4, 10), Range(3, 2), false},
      {"open range holds a closed one", Range(4, 0), Range(900, 7), true},
      {"open range holds a later open one", Range(4, 0), Range(9, 0), true},
      {"closed range never holds an open one", Range(4, 1000), Range(5, 0), false},
      {"first index 0 counts as 1", Range(0, 0), Range(1, 5), true},
      {"another version", Range(1, 0, 3), Range(4, 1, 4), false},
      {"another date", Range(1, 0, 3, kDate), Range(4, 1, 3, kDate + 1), false},
      {"the flag does not matter", Range(4, 2, 3, kDate, 0), Range(4, 2, 3, kDate, 1), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.covers, PullCovers(c.have, c.need)) << c.what;
  }
}

TEST(MergePullsTest, AsksForWhatBothAskFor) {
  struct Case {
    const char* what;
    PullRange earlier;
    PullRange later;
    PullRange merged;
  } cases[] = {
      {"apart", Range(4, 2), Range(9, 1), Range(4, 6)},
      {"overlapping", Range(4, 4), Range(2, 3), Range(2, 6)},
      {"one open", Range(7, 2), Range(4, 0), Range(4, 0)},
      {"the later reading's series, the earlier one's flag", Range(4, 2, 3, kDate, 0),
       Range(6, 1, 4, kDate, 1), PullRange{kDate, 4, 4, 3, 0}},
      {"first index 0 as 1", Range(0, 0), Range(5, 1), Range(1, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.merged, MergePulls(c.earlier, c.later)) << c.what;
  }
}

// Needs arriving one after the other for one item, with or without a pull running.
TEST(PullPlannerTest, NeedsAreQueuedOnceAndFoldedIntoTheWaitingPull) {
  struct Step {
    const char* what;
    bool start_first;  // the request thread takes the waiting pull before this need
    PullRange need;
    Verdict verdict;
  };
  const Step steps[] = {
      {"the first need is queued", false, Range(4, 1), Verdict::kQueue},
      {"the same again is covered", false, Range(4, 1), Verdict::kCovered},
      {"a later gap widens the waiting pull", false, Range(9, 2), Verdict::kMerged},
      {"inside the widened pull: covered", false, Range(6, 1), Verdict::kCovered},
      {"the running pull covers it", true, Range(5, 3), Verdict::kCovered},
      {"beyond the running pull: queued beside it", false, Range(12, 1), Verdict::kQueue},
      {"and then folded", false, Range(15, 1), Verdict::kMerged},
  };
  PullPlanner planner;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.start_first) {
      PullRange running;
      ASSERT_TRUE(planner.Start(kItem, kNow, &running));
      EXPECT_EQ(Range(4, 7), running);
    }
    EXPECT_EQ(step.verdict, planner.Add(kItem, "ID1", "K1", step.need, kNow));
  }
  PullRange waiting;
  ASSERT_TRUE(planner.Waiting(kItem, &waiting));
  EXPECT_EQ(Range(12, 4), waiting);
}

TEST(PullPlannerTest, AReloadQueuesOneWholeSeriesPullHoweverManyRecordsArrive) {
  PullPlanner planner;
  int queued = 0;
  // Every pushed record of the new version asks for the whole series from the item's next
  // index, which moves as records are stored; the item's version is the old one until the
  // answer lands.
  for (int32_t next = 1; next <= 5000; ++next) {
    if (planner.Add(kItem, "ID1", "K1", Range(next % 7, 0, 3), kNow) == Verdict::kQueue) ++queued;
    if (next == 2000) {
      PullRange running;
      ASSERT_TRUE(planner.Start(kItem, kNow, &running));  // in flight from here on
      EXPECT_EQ(Range(1, 0), running);
    }
  }
  EXPECT_EQ(1, queued);
  EXPECT_FALSE(planner.Waiting(kItem, nullptr));
  EXPECT_FALSE(planner.Finish(kItem, true, kNow));
  EXPECT_EQ(0u, planner.size());  // nothing left to remember
}

TEST(PullPlannerTest, AnotherSeriesIsNotCoveredByTheRunningPull) {
  PullPlanner planner;
  ASSERT_EQ(Verdict::kQueue, planner.Add(kItem, "ID1", "K1", Range(4, 0, 3), kNow));
  PullRange running;
  ASSERT_TRUE(planner.Start(kItem, kNow, &running));
  // The day changed meanwhile: the running pull asks for the old day.
  EXPECT_EQ(Verdict::kQueue, planner.Add(kItem, "ID1", "K1", Range(0, 0, 3, kDate + 1), kNow));
  EXPECT_EQ(Verdict::kMerged, planner.Add(kItem, "ID1", "K1", Range(3, 1, 4, kDate + 1), kNow));
  PullRange waiting;
  ASSERT_TRUE(planner.Waiting(kItem, &waiting));
  EXPECT_EQ(Range(1, 0, 4, kDate + 1), waiting);
}

TEST(PullPlannerTest, ARunningPullWhoseAnswerHasComeCoversNothingMore) {
  PullPlanner planner;
  ASSERT_EQ(Verdict::kQueue, planner.Add(kItem, "ID1", "K1", Range(1, 0), kNow));
  PullRange running;
  ASSERT_TRUE(planner.Start(kItem, kNow, &running));
  EXPECT_EQ(Verdict::kCovered, planner.Add(kItem, "ID1", "K1", Range(4, 1), kNow));
  // The answer is being stored: a record pushed now may lie past what it brings.
  planner.Answered(kItem);
  EXPECT_EQ(Verdict::kQueue, planner.Add(kItem, "ID1", "K1", Range(4, 1), kNow));
  EXPECT_FALSE(planner.Finish(kItem, true, kNow));  // the new need is queued already
  PullRange waiting;
  ASSERT_TRUE(planner.Waiting(kItem, &waiting));
  EXPECT_EQ(Range(4, 1), waiting);
  ASSERT_TRUE(planner.Start(kItem, kNow, &running));
  EXPECT_EQ(Range(4, 1), running);
  EXPECT_EQ(Verdict::kCovered, planner.Add(kItem, "ID1", "K1", Range(4, 1), kNow));
}

TEST(PullPlannerTest, APullThatWentOutBeforeTheItemsLatestSubscriptionCoversNothing) {
  PullPlanner planner;
  ASSERT_EQ(Verdict::kQueue, planner.Add(kItem, "ID1", "K1", Range(24, 0, 3, kDate, 0), kNow));
  PullRange running;
  ASSERT_TRUE(planner.Start(kItem, kNow, &running));
  // Without a new subscription the running catch-up pull stands in for another.
  EXPECT_EQ(Verdict::kCovered, planner.Add(kItem, "ID1", "K1", Range(24, 0, 3, kDate, 0), kNow));
  // A relogin subscribes the item again: what the server made before it had the subscription
  // went to nobody and may be missing from the running pull's answer.
  planner.Subscribed(kItem);
  EXPECT_EQ(Verdict::kQueue, planner.Add(kItem, "ID1", "K1", Range(24, 0, 3, kDate, 0), kNow));
  EXPECT_EQ(Verdict::kCovered, planner.Add(kItem, "ID1", "K1", Range(30, 2), kNow));
  EXPECT_FALSE(planner.Finish(kItem, true, kNow));  // the new pull is queued already
  ASSERT_TRUE(planner.Start(kItem, kNow, &running));
  EXPECT_EQ(Range(24, 0, 3, kDate, 0), running);
  // A subscription of an item with no running pull changes nothing.
  EXPECT_FALSE(planner.Finish(kItem, true, kNow));
  planner.Subscribed(kItem);
  EXPECT_EQ(0u, planner.size());
}

TEST(PullPlannerTest, AGapCoveredByAPullInFlightIsAskedForAgainAfterIt) {
  PullPlanner planner;
  ASSERT_EQ(Verdict::kQueue, planner.Add(kItem, "ID1", "K1", Range(42, 0), kNow));
  PullRange running;
  ASSERT_TRUE(planner.Start(kItem, kNow, &running));
  // Records 42-46 are made and 47 pushed while the pull is out: its answer may lack them.
  EXPECT_EQ(Verdict::kCovered, planner.Add(kItem, "ID1", "K1", Range(42, 5), kNow));
  EXPECT_EQ(Verdict::kCovered, planner.Add(kItem, "ID1", "K1", Range(44, 1), kNow));
  EXPECT_TRUE(planner.Finish(kItem, true, kNow));  // one pull for the gap, queued now
  PullRange waiting;
  ASSERT_TRUE(planner.Waiting(kItem, &waiting));
  EXPECT_EQ(Range(42, 5), waiting);
  ASSERT_TRUE(planner.Start(kItem, kNow, &running));
  EXPECT_FALSE(planner.Finish(kItem, true, kNow));  // nothing came up meanwhile: done
  EXPECT_EQ(0u, planner.size());
}

TEST(PullPlannerTest, FailuresPauseTheItemOneSecondDoublingToThirtyAndASuccessEndsIt) {
  PullPlanner planner;
  int64_t now = kNow;
  ASSERT_EQ(Verdict::kQueue, planner.Add(kItem, "ID1", "K1", Range(4, 2), now));
  const int32_t pauses[] = {1, 2, 4, 8, 16, 30, 30};
  for (int32_t pause : pauses) {
    SCOPED_TRACE(pause);
    PullRange running;
    ASSERT_TRUE(planner.Start(kItem, now, &running));
    EXPECT_EQ(Range(4, 2), running);
    EXPECT_FALSE(planner.Finish(kItem, false, now));
    EXPECT_EQ(pause, planner.BackoffSeconds(kItem));
    EXPECT_TRUE(planner.BackingOff(kItem, now + pause - 1));
    // While paused, every need waits: folded into the failed range, nothing queued.
    EXPECT_EQ(Verdict::kCovered, planner.Add(kItem, "ID1", "K1", Range(5, 1), now));
    EXPECT_TRUE(planner.TakeDue(now + pause - 1).empty());
    now += pause;
    EXPECT_FALSE(planner.BackingOff(kItem, now));
    const auto due = planner.TakeDue(now);
    ASSERT_EQ(1u, due.size());
    EXPECT_EQ("ID1", due[0].first);
    EXPECT_EQ("K1", due[0].second);
    EXPECT_TRUE(planner.TakeDue(now).empty());  // queued once
  }
  PullRange running;
  ASSERT_TRUE(planner.Start(kItem, now, &running));
  EXPECT_FALSE(planner.Finish(kItem, true, now));
  EXPECT_EQ(0, planner.BackoffSeconds(kItem));
  EXPECT_FALSE(planner.BackingOff(kItem, now));
  EXPECT_EQ(Verdict::kQueue, planner.Add(kItem, "ID1", "K1", Range(9, 1), now));
}

TEST(PullPlannerTest, NeedsDuringAPauseWaitForItsEnd) {
  PullPlanner planner;
  ASSERT_EQ(Verdict::kQueue, planner.Add(kItem, "ID1", "K1", Range(4, 1), kNow));
  PullRange running;
  ASSERT_TRUE(planner.Start(kItem, kNow, &running));
  // A need that the running pull does not cover is queued beside it, before it fails.
  ASSERT_EQ(Verdict::kQueue, planner.Add(kItem, "ID1", "K1", Range(8, 1), kNow));
  EXPECT_FALSE(planner.Finish(kItem, false, kNow));
  // The queued request finds the item paused: it runs nothing and leaves it to TakeDue.
  EXPECT_FALSE(planner.Start(kItem, kNow, &running));
  EXPECT_EQ(Verdict::kMerged, planner.Add(kItem, "ID1", "K1", Range(12, 1), kNow));
  PullRange waiting;
  ASSERT_TRUE(planner.Waiting(kItem, &waiting));
  EXPECT_EQ(Range(4, 9), waiting);  // the failed range, the queued one and the new one
  ASSERT_EQ(1u, planner.TakeDue(kNow + 1).size());
  ASSERT_TRUE(planner.Start(kItem, kNow + 1, &running));
  EXPECT_EQ(Range(4, 9), running);
}

TEST(PullPlannerTest, ANeedWhileOnlyPausedIsHeldAndASuccessReleasesIt) {
  PullPlanner planner;
  planner.Outcome(kItem, false, kNow);  // an immediate pull failed
  EXPECT_TRUE(planner.BackingOff(kItem, kNow));
  EXPECT_EQ(Verdict::kHeld, planner.Add(kItem, "ID1", "K1", Range(4, 1), kNow));
  EXPECT_TRUE(planner.TakeDue(kNow).empty());
  planner.Outcome(kItem, true, kNow);
  EXPECT_FALSE(planner.BackingOff(kItem, kNow));
  EXPECT_EQ(1u, planner.TakeDue(kNow).size());
}

TEST(PullPlannerTest, AForgottenItemLeavesNothing) {
  PullPlanner planner;
  ASSERT_EQ(Verdict::kQueue, planner.Add(kItem, "ID1", "K1", Range(4, 1), kNow));
  PullRange running;
  ASSERT_TRUE(planner.Start(kItem, kNow, &running));
  planner.Forget(kItem);
  EXPECT_FALSE(planner.Finish(kItem, false, kNow));
  EXPECT_EQ(0u, planner.size());
  EXPECT_FALSE(planner.Start(kItem, kNow, &running));
}

TEST(PullPlannerTest, ItemsAreKeptApart) {
  PullPlanner planner;
  EXPECT_EQ(Verdict::kQueue, planner.Add("ID1_K1", "ID1", "K1", Range(4, 1), kNow));
  EXPECT_EQ(Verdict::kQueue, planner.Add("ID1_K2", "ID1", "K2", Range(4, 1), kNow));
  PullRange running;
  ASSERT_TRUE(planner.Start("ID1_K1", kNow, &running));
  planner.Finish("ID1_K1", false, kNow);
  EXPECT_TRUE(planner.BackingOff("ID1_K1", kNow));
  EXPECT_FALSE(planner.BackingOff("ID1_K2", kNow));
  EXPECT_EQ(2u, planner.size());
}

}  // namespace
}  // namespace msgproxy
