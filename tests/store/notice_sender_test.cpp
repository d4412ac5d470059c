// Which thread sends an item's notifications: the claims made inside the item's writer
// section and the sender's give-up outside it, step by step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/item_notices.h"

namespace msgproxy {
namespace {

// One step and what it returns (Resume and Stop return nothing: true).
enum class Step { kClaim, kFinish, kResume, kStop };

struct SenderCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<bool> results;
  bool sending_after;
};

class NoticeSenderTest : public ::testing::TestWithParam<SenderCase> {};

TEST_P(NoticeSenderTest, StepsGiveTheirResults) {
  const SenderCase& c = GetParam();
  NoticeSender sender;
  std::vector<bool> results;
  for (Step step : c.steps) {
    switch (step) {
      case Step::kClaim:
        results.push_back(sender.Claim());
        break;
      case Step::kFinish:
        results.push_back(sender.Finish());
        break;
      case Step::kResume:
        sender.Resume();
        results.push_back(true);
        break;
      case Step::kStop:
        sender.Stop();
        results.push_back(true);
        break;
    }
  }
  EXPECT_EQ(c.results, results);
  EXPECT_EQ(c.sending_after, sender.sending());
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    Cases, NoticeSenderTest,
    ::testing::Values(
        // The usual case: one change claims, sends and gives up with nothing left.
        SenderCase{"ClaimThenFinish", {S::kClaim, S::kFinish}, {true, true}, false},
        // A change while the first one sends leaves its notices to the sender, which must
        // then take them (Finish fails) and send on.
        SenderCase{"ClaimWhileSending",
                   {S::kClaim, S::kClaim, S::kFinish, S::kResume, S::kFinish},
                   {true, false, false, true, true},
                   false},
        // Several changes while it sends: one more round takes them all.
        SenderCase{"ManyClaimsWhileSending",
                   {S::kClaim, S::kClaim, S::kClaim, S::kClaim, S::kFinish, S::kResume,
                    S::kFinish},
                   {true, false, false, false, false, true, true},
                   false},
        // A change after the resumed round waits for the round after it.
        SenderCase{"ClaimAfterResume",
                   {S::kClaim, S::kClaim, S::kFinish, S::kResume, S::kClaim, S::kFinish,
                    S::kResume, S::kFinish},
                   {true, false, false, true, false, false, true, true},
                   false},
        // Once the sender has given up, the next change is the sender.
        SenderCase{"ClaimAfterFinish",
                   {S::kClaim, S::kFinish, S::kClaim, S::kFinish},
                   {true, true, true, true},
                   false},
        // A sink threw: the sending stops even with notices waiting, and the next change
        // claims it.
        SenderCase{"StopWithMoreWaiting",
                   {S::kClaim, S::kClaim, S::kStop, S::kClaim, S::kFinish},
                   {true, false, true, true, true},
                   false},
        SenderCase{"StillSendingAfterClaim", {S::kClaim}, {true}, true}),
    [](const ::testing::TestParamInfo<SenderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace msgproxy
