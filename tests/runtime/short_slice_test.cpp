#include "runtime/short_slice.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace msgproxy {
namespace {

// Runs `body` on a thread of its own, so that no test changes the scheduling of another.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread thread(body);
  thread.join();
}

// Whether this kernel gives threads slices of their own: it then reports a fresh thread's slice
// (the base slice), else none.
bool KernelHasThreadSlices() {
  bool has = false;
  OnFreshThread([&] { has = ThreadSlice().count() > 0; });
  return has;
}

struct ClassCase {
  std::string name;
  int policy;
  int nice;
  bool changed;  // whether the slice is taken (where the kernel has slices of a thread's own)
};

// Only the slice changes, and only for the normal and batch classes: the class and nice value
// the thread had stay, and an idle thread is left as it is.
TEST(ShortSliceTest, OnlyTheSliceOfANormalOrBatchThreadChanges) {
  const bool slices = KernelHasThreadSlices();
  const ClassCase cases[] = {
      {"normal", SCHED_OTHER, 0, true},
      {"normal, nice 5", SCHED_OTHER, 5, true},
      {"batch", SCHED_BATCH, 0, true},
      {"idle", SCHED_IDLE, 0, false},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    OnFreshThread([&] {
      sched_param param{};
      ASSERT_EQ(0, sched_setscheduler(0, c.policy, &param));
      ASSERT_EQ(0, setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), c.nice));
      const std::chrono::nanoseconds before = ThreadSlice();
      EXPECT_EQ(c.changed && slices, RequestShortSlice());
      EXPECT_EQ(c.policy, sched_getscheduler(0));
      EXPECT_EQ(c.nice, getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
      if (c.changed && slices) {
        EXPECT_EQ(std::chrono::nanoseconds(kShortSlice), ThreadSlice());
      } else {
        EXPECT_EQ(before, ThreadSlice());
      }
    });
  }
}

// A second request keeps the short slice; a thread started by one with it starts with it too
// (the kernel copies a thread's scheduling to the threads it starts).
TEST(ShortSliceTest, RequestsRepeatAndThreadsStartedLaterInheritTheSlice) {
  if (!KernelHasThreadSlices()) GTEST_SKIP() << "this kernel has no slices of a thread's own";
  OnFreshThread([] {
    ASSERT_TRUE(RequestShortSlice());
    EXPECT_TRUE(RequestShortSlice());
    std::chrono::nanoseconds child{0};
    OnFreshThread([&] { child = ThreadSlice(); });
    EXPECT_EQ(std::chrono::nanoseconds(kShortSlice), child);
  });
}

}  // namespace
}  // namespace msgproxy
