// Alive supervision driven by a manual clock: warnings, the drop of a silent link, keep-alives
// and the idle retry of a push-only worker.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>

#include "support/worker_fixture.h"
#include "transport/socket/resolver.h"

namespace msgproxy::test {
namespace {

// The tests run supervision without real waiting: each connects a worker, moves a manual clock and
// calls OnTimer itself, so simulated minutes pass in moments. Outcomes are read from the host
// notices in sink_, the lines in log_ and the frames reaching the fake server's peer. The clock
// must move before the tick that is to see the new time.
class WorkerAliveTest : public WorkerFixture {};

TEST_F(WorkerAliveTest, SilentServerIsWarnedAboutThenDroppedAndReconnected) {
  CMsgWorker* worker = Connect("ID1");
  auto peer = LoginPlain(worker);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 0"));
  std::vector<int> warnings;
  for (int second = 1; second <= 119; ++second) {
    Advance(1);
    // Comparing the count around one tick pins a warning to its second: a rise from 0 to 1 on tick
    // 30 records 30.
    const size_t before = sink_.Count("status ID1  205 0");
    worker->OnTimer();
    if (sink_.Count("status ID1  205 0") > before) warnings.push_back(second);
  }
  EXPECT_EQ((std::vector<int>{30, 60, 90}), warnings);
  EXPECT_EQ(3u, log_.Count("Push Socket NoAlive Warning "));
  EXPECT_EQ(0u, sink_.Count("status ID1  201 0"));
  Advance(1);
  worker->OnTimer();  // 120 seconds without a sign of life
  EXPECT_TRUE(log_.Contains("Push Socket Alive Error "));
  EXPECT_TRUE(sink_.WaitFor("status ID1  201 0"));
  EXPECT_TRUE(peer->peer().WaitClosed());
  EXPECT_TRUE(ConnectsAgainAfterOneSecond(worker));
}

TEST_F(WorkerAliveTest, KeepAlivesEvery31SecondsWhileTheServerSendsAlivesEvery20) {
  CMsgWorker* worker = Connect("ID1");
  auto peer = LoginPlain(worker);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->WaitFor("C5{"));
  std::vector<int> keep_alives;
  for (int second = 1; second <= 100; ++second) {
    Advance(1);
    // The alive is handled before the tick, so a tick sees at most 19 seconds of silence, short of
    // the 30 that bring a warning.
    if (second % 20 == 0) {
      ASSERT_TRUE(Barrier(*peer));  // the server's alive, handled
    }
    worker->OnTimer();
    // Drains what this tick sent; a frame left unread would be booked to a later second and
    // distort the gaps.
    while (auto frame = peer->ReadFrame(std::chrono::milliseconds(second == 1 ? 500 : 20))) {
      if (frame->text.rfind("C2{", 0) == 0) keep_alives.push_back(second);
    }
  }
  EXPECT_EQ(0u, sink_.Count("status ID1  205 0"));
  ASSERT_GE(keep_alives.size(), 3u);
  // Only the gaps matter, so the first keep-alive may fall on any second: 31, 62, 93 would pass.
  for (size_t i = 1; i < keep_alives.size(); ++i) {
    EXPECT_EQ(31, keep_alives[i] - keep_alives[i - 1]);
  }
}

TEST_F(WorkerAliveTest, DataFramesCountAsSignsOfLifeButAClearDoesNot) {
  CMsgWorker* worker = Connect("ID1");
  auto peer = LoginPlain(worker);
  ASSERT_TRUE(peer);
  // The clear's status 300 names K1, so the item must exist first.
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K1", 1));
  Advance(25);
  peer->SendText("01ID1     20251222");  // a data frame
  ASSERT_TRUE(WaitUntil([&] { return worker->last_alive() == clock_.Now(); }));
  Advance(10);
  peer->SendText("05ID1     202512220");  // a clear: no sign of life
  ASSERT_TRUE(sink_.WaitFor("status ID1 K1 300 0"));
  // The 300 notice shows the clear was handled, yet at second 35 the last sign of life is still
  // the data frame's, second 25.
  EXPECT_EQ(clock_.Now() - 10, worker->last_alive());
}

// A resolver for the name "push.test" that fails until it is told to answer 127.0.0.1.
class SwitchableResolver final : public IHostResolver {
 public:
  int32_t ResolveIpv4(const std::string& host, uint32_t* address) override {
    if (host != "push.test" || !answer_) return 0;
    *address = htonl(INADDR_LOOPBACK);
    return 1;
  }
  std::atomic<bool> answer_{false};
};

TEST_F(WorkerAliveTest, PushOnlyWorkerGivesUpThenRetriesEvery60TicksWithThePlainLogin) {
  SwitchableResolver resolver;
  WorkerOptions options;
  options.run_timer = false;
  options.resolver = &resolver;
  // Hides the machine's proxy variables, so its environment cannot change the route.
  options.getenv = [](const char*) -> const char* { return nullptr; };
  proxy_->SetWorkerOptions(options);
  proxy_->AddConnectInfo(kTestAccessKey, "ID1", "push.test", "127.0.0.1:1", listener_.port());
  ASSERT_EQ(1,
            proxy_->MsgConnect("ID1", 3, "Trader1", "TradeKeySecret1", "PasswordSecret1", "100"));
  CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");
  worker->OnTimer();
  EXPECT_TRUE(sink_.WaitFor("status ID1  203 0"));
  EXPECT_TRUE(log_.Contains("Push Socket Connect Fail, Use HTTP "));
  EXPECT_EQ(kStateNone, worker->state());
  TickSeconds(worker, 60);  // the 60th idle tick retries and fails quietly
  EXPECT_EQ(kStateNone, worker->state());
  EXPECT_EQ(1u, sink_.Count("status ID1  203 0"));
  resolver.answer_ = true;
  // The failed retry restarted the count: 59 more ticks do nothing, and the next one connects.
  TickSeconds(worker, 59);
  EXPECT_EQ(kStateNone, worker->state());
  Advance(1);
  auto peer = TickAndAccept(worker);  // tick 60: the push socket again, with the plain login
  ASSERT_TRUE(peer);
  // MsgConnect was given a user and passwords, but this login carries the access key alone.
  EXPECT_EQ(std::string("C1{") + kTestAccessKey + "}", peer->WaitFor("C").value_or(""));
  EXPECT_EQ(kStatePush, worker->state());
  EXPECT_TRUE(log_.Contains("Push Socket Re-Connect OK "));
}

}  // namespace
}  // namespace msgproxy::test
