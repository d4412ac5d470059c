// The dead list under two host threads: one keeps the list at its limit so that every
// RemoveMsg purges the oldest entry, the other takes back (AddMsg) the items about to be
// purged. Every AddMsg must leave its item subscribed and bound, and no list entry may be
// removed twice.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "store/msg_full.h"
#include "support/worker_fixture.h"

namespace msgproxy::test {
namespace {

class DeadListRaceTest : public WorkerFixture {};

std::string Key(char prefix, int i) {
  char key[16];
  std::snprintf(key, sizeof(key), "%c%04d", prefix, i);
  return key;
}

TEST_F(DeadListRaceTest, TakingBackWhilePurging) {
  ASSERT_NE(nullptr, Connect("ID1"));  // not logged in: subscriptions send nothing
  constexpr int kLimit = 1000;
  constexpr int kChurn = 6000;
  for (int i = 0; i < kLimit; ++i) {
    ASSERT_EQ(1, proxy_->AddMsg("ID1", Key('A', i), 0));
    proxy_->RemoveMsg("ID1", Key('A', i));
  }
  ASSERT_EQ(static_cast<size_t>(kLimit), proxy_->DeadListSize());

  // One thread drops fresh items, so that each RemoveMsg purges the oldest entry; the other
  // takes back the items about to be purged, and checks each is subscribed and bound.
  std::atomic<int> removed{0};
  std::atomic<int> lost{0};
  std::atomic<int> taken{0};
  std::thread churn([&] {
    for (int i = 0; i < kChurn; ++i) {
      proxy_->AddMsg("ID1", Key('C', i), 0);
      proxy_->RemoveMsg("ID1", Key('C', i));
      removed = i + 1;
    }
  });
  std::thread back([&] {
    // `next` follows the oldest entry, which the next purge takes; the item taken back stays
    // subscribed, so the list holds the fresh items in order.
    int next = 0;
    while (removed.load() < kChurn) {
      if (next + kLimit > removed.load()) {  // not among the oldest yet
        std::this_thread::yield();
        continue;
      }
      const std::string key = Key('C', next);
      auto* item = static_cast<CMsgFull*>(proxy_->GetMsg("ID1", key));
      if (item == nullptr || !item->GetDeadListPos()) {
        ++next;  // purged already: on to a newer one
        continue;
      }
      if (proxy_->AddMsg("ID1", key, 0) != 1) ++lost;
      if (item->GetWorker() == nullptr || !item->SubCountAbove(1)) ++lost;
      ++taken;
      ++next;
    }
  });
  churn.join();
  back.join();
  EXPECT_EQ(0, lost.load());
  EXPECT_LE(proxy_->DeadListSize(), static_cast<size_t>(kLimit));
  std::printf("%d items taken back during %d purging removals\n", taken.load(), kChurn);
}

}  // namespace
}  // namespace msgproxy::test
