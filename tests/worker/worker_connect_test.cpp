// Connect modes, the fallback between transports, connect timeouts, and IDs sharing a worker.
#include <gtest/gtest.h>

#include "support/worker_fixture.h"

namespace msgproxy::test {
namespace {

class WorkerConnectTest : public WorkerFixture {};

TEST_F(WorkerConnectTest, AutomaticModeFallsBackToTheHttpSocketOnADirectConnection) {
  RefusingPort closed;
  CMsgWorker* worker = Connect("ID1", 0, closed.port());
  ASSERT_NE(nullptr, worker);
  ASSERT_NE(nullptr, worker->http_socket()) << "a direct connection's fallback is made at Start";
  worker->OnTimer();
  EXPECT_TRUE(sink_.WaitFor("status ID1  204 0"));
  EXPECT_TRUE(log_.Contains("Push Socket Connect Fail, Use HTTP Push "));
  // The next tick connects the HTTP socket (port 80 of the push host; the end-to-end tests
  // follow it there).
  EXPECT_EQ(kStateHttpSocket, worker->state());
}

TEST_F(WorkerConnectTest, AutomaticModeNeedsAnAccessKeyOfFourFieldsForItsHttpSocket) {
  RefusingPort closed;
  proxy_->AddConnectInfo("AccessKeySecret-of-one-field", "ID1", "127.0.0.1", pull_address_,
                         closed.port());
  EXPECT_EQ(0, proxy_->MsgConnect("ID1", 0));
  EXPECT_EQ(nullptr, proxy_->FindWorkerForTest("ID1"));
  EXPECT_TRUE(log_.Contains("Http Socket Init Fail: the access key does not have four fields"));
  // Behind a proxy the fallback is the pull channel, which needs no connect CID from the key.
  WorkerOptions options;
  options.run_timer = false;
  options.getenv = [](const char* name) -> const char* {
    return std::string(name) == "http_proxy" ? "http://127.0.0.1:1" : nullptr;
  };
  proxy_->SetWorkerOptions(options);
  EXPECT_EQ(1, proxy_->MsgConnect("ID1", 0));
  ASSERT_NE(nullptr, proxy_->FindWorkerForTest("ID1"));
  EXPECT_EQ(nullptr, proxy_->FindWorkerForTest("ID1")->http_socket());
}

// Each connect mode's first failure follows its row of the fallback table; a run of failures
// is reported once, and the worker keeps trying once a second.
TEST_F(WorkerConnectTest, EachModeFallsBackByItsRowOfTheTable) {
  RefusingPort closed;
  const std::string refusing = "127.0.0.1:" + std::to_string(closed.port());
  const struct {
    const char* name;
    int32_t mode;
    bool behind_proxy;
    const char* first_status;
    const char* line;
    int32_t state_after;
    size_t notices;  // after three more seconds
  } cases[] = {
      // Behind a proxy the automatic mode falls back to the pull channel, whose own failures
      // then report 200 once.
      {"automatic behind a proxy", 0, true, "status ID1  204 0",
       "Push Socket Connect Fail, Use HTTP Push ", kStateHttpPull, 2},
      {"HTTP socket only", 1, false, "status ID1  200 0",
       "HTTP Push (Http Socket) Connect Fail, Retry Again ", kStateHttpSocket, 1},
      {"HTTP pull only", 2, false, "status ID1  200 0",
       "HTTP Push (Http Async mode) Connect Fail, Retry Again ", kStateHttpPull, 1},
      {"push socket only", 3, false, "status ID1  203 0", "Push Socket Connect Fail, Use HTTP ",
       kStateNone, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerOptions options;
    options.run_timer = false;
    options.connect_wait_ms = 2000;
    options.getenv = [&c](const char* name) -> const char* {
      return c.behind_proxy && std::string(name) == "http_proxy" ? "http://127.0.0.1:1" : nullptr;
    };
    proxy_->SetWorkerOptions(options);
    sink_.Clear();
    log_.Clear();
    // The HTTP socket's address is the push host text, here with the refusing port; the push
    // socket's is the push host and port.
    const bool http_host = c.mode == 1 || c.mode == 2;
    proxy_->AddConnectInfo(kTestAccessKey, "ID1", http_host ? refusing : "127.0.0.1", pull_address_,
                           closed.port());
    ASSERT_EQ(1, proxy_->MsgConnect("ID1", c.mode));
    CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");
    ASSERT_NE(nullptr, worker);
    worker->OnTimer();
    EXPECT_TRUE(sink_.WaitFor(c.first_status));
    EXPECT_EQ(1u, log_.Count(c.line));
    EXPECT_EQ(c.state_after, worker->state());
    TickSeconds(worker, 3);
    EXPECT_EQ(c.notices, sink_.CountPrefix("status")) << "one notice per run of failures";
    EXPECT_EQ(c.state_after, worker->state());
    proxy_->MsgDisconnect("ID1");
    ASSERT_EQ(nullptr, proxy_->FindWorkerForTest("ID1"));
  }
}

TEST_F(WorkerConnectTest, PushSocketThatWorkedOnceStaysAndRetries) {
  auto server = std::make_unique<LoopbackListener>();
  const int32_t port = server->port();
  CMsgWorker* worker = Connect("ID1", 0, port);
  worker->OnTimer();
  auto accepted = server->Accept();
  ASSERT_TRUE(accepted);
  FramePeer peer(std::move(accepted));
  ASSERT_TRUE(peer.WaitFor("C1{"));
  peer.peer().Close();
  server.reset();  // the port now refuses
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0"));
  TickSeconds(worker, 4);
  EXPECT_EQ(kStatePush, worker->state());
  EXPECT_EQ(1u, sink_.Count("status ID1  200 0"));
  EXPECT_EQ(1u, log_.Count("Push Socket Connect Fail, First Status=1 "));
  EXPECT_EQ(0u, sink_.Count("status ID1  204 0"));
}

TEST_F(WorkerConnectTest, ConnectTimeoutIsReportedOncePerIdAndOutage) {
  RefusingPort closed;
  AddRecord("ID1", closed.port());
  AddRecord("ID2", closed.port());
  ASSERT_EQ(1, proxy_->MsgConnect("ID1", 3));
  ASSERT_EQ(1, proxy_->MsgConnect("ID2", 3));
  CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");
  ASSERT_EQ(worker, proxy_->FindWorkerForTest("ID2"));
  // Mode 0 goes on failing in its fallback state, which keeps the outage running (behind a
  // proxy: the pull channel, which connects nowhere in this test).
  proxy_->MsgDisconnect("ID1");
  proxy_->MsgDisconnect("ID2");
  WorkerOptions options;
  options.run_timer = false;
  options.getenv = [](const char* name) -> const char* {
    return std::string(name) == "http_proxy" ? "http://127.0.0.1:1" : nullptr;
  };
  proxy_->SetWorkerOptions(options);
  worker = Connect("ID3", 0, closed.port());
  AddRecord("ID4", closed.port());
  ASSERT_EQ(1, proxy_->MsgConnect("ID4", 0));
  worker->OnTimer();
  TickSeconds(worker, 9);
  EXPECT_EQ(0u, sink_.CountPrefix("timeout"));
  TickSeconds(worker, 1);
  EXPECT_EQ(1u, sink_.Count("timeout ID3 127.0.0.1 " + std::to_string(closed.port())));
  EXPECT_EQ(1u, sink_.Count("timeout ID4 127.0.0.1 " + std::to_string(closed.port())));
  TickSeconds(worker, 30);
  EXPECT_EQ(2u, sink_.CountPrefix("timeout"));
}

TEST_F(WorkerConnectTest, UnknownModeReportsNoTransportButConnects) {
  AddRecord("ID1");
  EXPECT_EQ(1, proxy_->MsgConnect("ID1", 7));
  EXPECT_TRUE(sink_.WaitFor("status ID1  101 0"));
  CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");
  ASSERT_NE(nullptr, worker);
  EXPECT_EQ(kStateNone, worker->state());
  EXPECT_EQ(0, proxy_->IsMsgConnected("ID1"));
}

TEST_F(WorkerConnectTest, MissingRecordFailsTheConnect) {
  EXPECT_EQ(0, proxy_->MsgConnect("NOPE", 0));
  EXPECT_TRUE(log_.Contains("ConnectInfo Not Found, MsgID=NOPE"));
  EXPECT_EQ(nullptr, proxy_->FindWorkerForTest("NOPE"));
}

TEST_F(WorkerConnectTest, IdsOfOnePushAddressShareOneWorker) {
  CMsgWorker* worker = Connect("ID1");
  AddRecord("ID2");
  ASSERT_EQ(1, proxy_->MsgConnect("ID2", 2));  // the mode of an existing worker is kept
  ASSERT_EQ(worker, proxy_->FindWorkerForTest("ID2"));
  auto peer = LoginPlain(worker);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(sink_.WaitFor("status ID1,ID2  100 0"));
  AddRecord("ID3");
  ASSERT_EQ(1, proxy_->MsgConnect("ID3", 0));
  EXPECT_TRUE(sink_.WaitFor("status ID3  100 0"));  // a joining ID of a logged-in worker
  proxy_->MsgDisconnect("ID1");
  proxy_->MsgDisconnect("ID3");
  EXPECT_EQ(worker, proxy_->FindWorkerForTest("ID2"));
  EXPECT_TRUE(peer->Quiet(std::chrono::milliseconds(100)) ||
              peer->skipped().empty());  // no logout yet
  proxy_->MsgDisconnect("ID2");
  EXPECT_EQ(std::string("C3{") + kTestAccessKey + "}", peer->WaitFor("C3{").value_or(""));
  EXPECT_EQ(nullptr, proxy_->FindWorkerForTest("ID2"));
  EXPECT_TRUE(peer->peer().WaitClosed());
  // The ending worker's last notice still names the IDs it served.
  EXPECT_TRUE(sink_.WaitFor("status ID1,ID2,ID3  201 0"));
}

TEST_F(WorkerConnectTest, TheSameIdConnectedTwiceNeedsTwoDisconnects) {
  CMsgWorker* worker = Connect("ID1");
  ASSERT_EQ(1, proxy_->MsgConnect("ID1", 0));
  proxy_->MsgDisconnect("ID1");
  EXPECT_EQ(worker, proxy_->FindWorkerForTest("ID1"));
  proxy_->MsgDisconnect("ID1");
  EXPECT_EQ(nullptr, proxy_->FindWorkerForTest("ID1"));
}

TEST_F(WorkerConnectTest, ANewPushAddressLeavesTheOldWorkerUntilFini) {
  CMsgWorker* worker = Connect("ID1");
  ASSERT_NE(nullptr, worker);
  proxy_->AddConnectInfo(kTestAccessKey, "ID1", "127.0.0.2", "127.0.0.1:1", listener_.port());
  proxy_->MsgDisconnect("ID1");  // looks under the new worker key and finds none
  EXPECT_EQ(nullptr, proxy_->FindWorkerForTest("ID1"));
  proxy_->AddConnectInfo(kTestAccessKey, "ID1", "127.0.0.1", "127.0.0.1:1", listener_.port());
  EXPECT_EQ(worker, proxy_->FindWorkerForTest("ID1"));
}

}  // namespace
}  // namespace msgproxy::test
