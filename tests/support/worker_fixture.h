// A front end wired for worker tests: a manual clock, no timer thread (tests call OnTimer, and
// a pull channel's OnTimer for its polls),
// fixed shared settings, no proxy, a recording sink and a scripted push server on loopback.
#ifndef MSGPROXY_TESTS_SUPPORT_WORKER_FIXTURE_H_
#define MSGPROXY_TESTS_SUPPORT_WORKER_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "proxy/proxy.h"
#include "runtime/clock.h"
#include "support/child_process.h"
#include "support/frame_peer.h"
#include "support/loopback_peer.h"
#include "support/recording_sink.h"
#include "support/scoped_time_zone.h"
#include "support/test_support.h"
#include "worker/msg_worker.h"

namespace msgproxy::test {

// An access key of the servers' form "a:b:c:d", whose second field is the connect CID of the
// HTTP pages ("Client;0042").
inline constexpr const char* kTestAccessKey = "Qel:Client-0042:AccessKeySecret42:Desk7";
inline constexpr const char* kTestConnectCid = "Client;0042";
inline constexpr const char* kTestPassPhrase = "a1b2c3d4-e5f6-4711-8a9b-0c1d2e3f4a5b";
inline constexpr const char* kTestServerPrefix = "SrvPfx7";
inline constexpr const char* kTestClientPrefix = "CliPfx7";
inline constexpr int64_t kTestStartTime = 1766400000;  // 2025-12-22 10:40:00 UTC

class WorkerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // What SetUp gives the front end: no timer thread, a 2000 ms connect wait, the fixed shared
  // settings, and an environment without a proxy.
  static WorkerOptions TestWorkerOptions();

  // AddConnectInfo for `id` on the fixture's push server; `push_port` 0 means the listener.
  void AddRecord(const std::string& id, int32_t push_port = 0);
  // AddConnectInfo + MsgConnect; the worker serving `id` (null when the connect failed).
  CMsgWorker* Connect(const std::string& id, int32_t mode = 0, int32_t push_port = 0);
  // One timer tick, then the server's side of the connection it made (null when none).
  std::unique_ptr<FramePeer> TickAndAccept(CMsgWorker* worker);
  // One second on, one tick: whether the worker connects again and sends its plain login.
  bool ConnectsAgainAfterOneSecond(CMsgWorker* worker);
  // Tick, accept, read the plain login and answer it with code 0. The peer of the session.
  std::unique_ptr<FramePeer> LoginPlain(CMsgWorker* worker);
  // Sends an alive frame and waits until the worker has handled it, and so every frame sent
  // before it. (It also counts as a sign of life.)
  bool Barrier(FramePeer& peer);
  void Advance(int64_t seconds) { clock_.Advance(seconds); }
  // Runs `ticks` timer ticks, moving the clock one second before each.
  void TickSeconds(CMsgWorker* worker, int ticks);

  ScopedTimeZone utc_{"UTC"};                 // first: local dates are UTC for everything below
  std::string pull_address_ = "127.0.0.1:1";  // the records' pull-data address
  LogCapture log_;
  ManualClock clock_{kTestStartTime};
  RecordingSink sink_;
  LoopbackListener listener_;
  std::unique_ptr<CProxy> proxy_;
  TempDir log_temp_;     // the log directory unless a fixture chooses one; removed at the end
  std::string log_dir_;  // Init's log directory; set before SetUp to choose it
  // The options the fixture's front end builds its workers with; a test that changes them
  // hands them over again with proxy_->SetWorkerOptions before it connects.
  WorkerOptions worker_options_;
};

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_WORKER_FIXTURE_H_
