// HTTP over the module's own socket from end to end: workers in mode 1, and in mode 0 after the
// push port refused them, log in to the simulator's HTTP pages (plain and version-101 logins),
// receive their records in order, send orders, lose the stream and log in again, directly and
// through a real HTTP proxy. The module's supervision runs on the manual clock, the simulator in
// real time on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_fixture.h"
#include "support/net_namespace.h"
#include "support/tinyproxy.h"
#include "transport/http/system_proxy.h"
#include "transport/socket/http_socket.h"

namespace msgproxy::test {
namespace {

const std::string kAccessKey = kTestAccessKey;

std::string ThisTest() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Orders the scenario answers: an echo, an error, and one it never answers.
nlohmann::json HttpScenario() {
  nlohmann::json scenario = E2eScenario();
  scenario["orders"]["Fail"] = {{"reply", "fixed"}, {"err_code", 5}, {"err_desc", "no money"}};
  scenario["orders"]["Silent"] = {{"reply", "none"}};
  return scenario;
}

class HttpSocketE2eTest : public E2eFixture {
 protected:
  nlohmann::json Scenario() override { return HttpScenario(); }

  // The HTTP socket's address is the push host text of the record: here the simulator's HTTP
  // port, where its pages are.
  std::string HttpHost() const { return "127.0.0.1:" + std::to_string(simulator_->http_port()); }
  // AddConnectInfo of `id` for the HTTP socket, MsgConnect in mode 1 (with a user of `version`
  // unless it is null) and the first connect step; the worker, or null.
  CMsgWorker* ConnectHttp(const std::string& id = "ID1", const char* version = nullptr) {
    proxy_->AddConnectInfo(kAccessKey, id, HttpHost(), pull_address_, simulator_->push_port());
    const int32_t connected =
        version == nullptr
            ? proxy_->MsgConnect(id, 1)
            : proxy_->MsgConnect(id, 1, "Trader1", "TradeKeySecret1", "PasswordSecret1", version);
    if (connected != 1) return nullptr;
    CMsgWorker* worker = proxy_->FindWorkerForTest(id);
    if (worker != nullptr) worker->OnTimer();
    return worker;
  }
  // Logged in with the plain login, the client tag through.
  CMsgWorker* LogInHttp() {
    CMsgWorker* worker = ConnectHttp();
    if (worker == nullptr || !sink_.WaitFor("status ID1  100 0", kE2eWait)) return nullptr;
    if (!WaitText("C5{TagOne}")) return nullptr;
    return worker;
  }
  // Subscribes K1 and waits for its first load and for the server to have the subscription,
  // which comes as a command of its own (it may come after the load).
  void LoadFull() {
    const size_t from = simulator_->recorder().Count();
    ASSERT_EQ(1, proxy_->AddMsg("ID1", "K1", 0));
    ASSERT_TRUE(sink_.WaitFor("records ID1 K1 1 3", kE2eWait));
    ASSERT_TRUE(WaitText("C4{+ID1|K1}", from));
  }
  void Push(const std::string& key, int count) {
    Act(nlohmann::json{{"do", "tick"}, {"id", "ID1"}, {"key", key}, {"count", count}}.dump());
  }
  void Faults(const std::string& patch) { Act(R"({"do": "faults", "faults": )" + patch + "}"); }
  static std::vector<std::string> RecordNotices(int first, int last) {
    std::vector<std::string> notices;
    for (int i = first; i <= last; ++i) notices.push_back("record ID1 K1 " + std::to_string(i));
    return notices;
  }
  void ExpectSameRecords(const std::string& key, size_t count) {
    std::vector<std::string> server = ServerRecords("ID1", key);
    EXPECT_EQ(count, server.size());
    EXPECT_EQ(server, HostRecords("ID1", key));
  }
  // The HTTP requests the simulator received for `path`, from event `from` on.
  std::vector<nlohmann::json> Requests(const std::string& path, size_t from = 0) {
    std::vector<nlohmann::json> requests;
    std::vector<nlohmann::json> events = simulator_->recorder().Events();
    for (size_t i = from; i < events.size(); ++i) {
      if (events[i]["type"] != "http") continue;
      const std::string target = events[i]["target"];
      if (target.rfind(path, 0) == 0) requests.push_back(events[i]);
    }
    return requests;
  }
  // The module's pull-data targets only: the HTTP socket's pages are HTTP requests too, and
  // the test's own reads of the server's records (date 0, ServerRecords) are left out.
  std::vector<std::string> PullTargets(size_t from = 0) {
    std::vector<std::string> targets;
    for (const auto& request : Requests("/v1.qelmsg", from)) {
      const std::string target = request["target"];
      if (target.find("&b=0&") == std::string::npos) targets.push_back(target);
    }
    return targets;
  }
  // An order; its status, and the answer's data freed.
  int32_t Order(const std::string& api, int32_t timeout, MsgOrderResult* result) {
    const int32_t status =
        proxy_->ExecOrder("ID1", api, {"Acct", "123"}, nullptr, 0, timeout, result);
    delete[] result->answer_data;
    result->answer_data = nullptr;
    return status;
  }
};

// ---- logins ----

TEST_F(HttpSocketE2eTest, PlainLoginThenRecordsInOrderAliveKeepAliveAndLogout) {
  CMsgWorker* worker = LogInHttp();
  ASSERT_NE(nullptr, worker);
  EXPECT_EQ(kStateHttpSocket, worker->state());
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID1"));
  EXPECT_TRUE(log_.Contains("Http Socket Connect OK (" + HttpHost() + " : "));
  EXPECT_TRUE(log_.Contains("Push Login OK ("));
  // The connect request: its page, the connect CID of the access key, its headers, the login.
  std::vector<nlohmann::json> connects = Requests("/hpsvrmsg/conn.aspx");
  ASSERT_EQ(1u, connects.size());
  EXPECT_EQ(std::string("/hpsvrmsg/conn.aspx?CID=") + kTestConnectCid, connects[0]["target"]);
  EXPECT_EQ(HttpHost(), connects[0]["headers"]["Host"]);
  EXPECT_EQ("keep-alive", connects[0]["headers"]["Proxy-Connection"]);
  EXPECT_EQ("no-cache", connects[0]["headers"]["Pragma"]);
  EXPECT_EQ((std::vector<std::string>{"C1{" + kAccessKey + "}", "C5{TagOne}"}), Texts("C"));
  // Every command went to the command page of the session's command CID.
  std::vector<nlohmann::json> commands = Requests("/hpsvrmsg/cmd.aspx");
  ASSERT_EQ(1u, commands.size());
  EXPECT_EQ(0u, std::string(commands[0]["target"]).rfind("/hpsvrmsg/cmd.aspx?CID=S1-", 0));
  EXPECT_EQ(HttpHost(), commands[0]["headers"]["Host"]);

  LoadFull();
  EXPECT_TRUE(WaitText("C4{+ID1|K1}"));
  Push("K1", 5);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 8", kE2eWait));
  EXPECT_EQ(RecordNotices(4, 8), Notices("record "));
  ExpectSameRecords("K1", 8);
  ASSERT_TRUE(ServerAlive());

  const size_t before = simulator_->recorder().Count();
  TickSeconds(worker, 31);  // the worker's own keep-alive, posted as a command
  EXPECT_TRUE(WaitText("C2{" + kAccessKey + "}", before));

  ASSERT_TRUE(RoundTrip());
  proxy_->MsgDisconnect("ID1");
  EXPECT_TRUE(WaitText("C3{" + kAccessKey + "}")) << "the logout goes out before the stream ends";
  EXPECT_TRUE(WaitEvent("close"));
}

TEST_F(HttpSocketE2eTest, Version101LoginWithTheWholeChallengeAndTheOtherTradeKeys) {
  proxy_->AddConnectInfo(kAccessKey, "ID1", HttpHost(), pull_address_, simulator_->push_port());
  ASSERT_EQ(1,
            proxy_->MsgConnect("ID1", 1, "Trader1", "TradeKeySecret1", "PasswordSecret1", "101"));
  proxy_->AddUser("ID1", "Trader2", "TradeKeySecret2", "PasswordSecret2", "101");
  CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");
  ASSERT_NE(nullptr, worker);
  worker->OnTimer();
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 0", kE2eWait));
  EXPECT_TRUE(log_.Contains("MsgWorker VerifyHash Succeeded! ServerTime="));
  EXPECT_TRUE(log_.Contains("Push LoginNew OK "));
  // The key login went in the connect request, the challenge reply as the one command that
  // may pass before the login is confirmed.
  std::vector<std::string> logins = Texts("CL{");
  ASSERT_GE(logins.size(), 1u);
  EXPECT_EQ(0u, logins[0].rfind("CL{101;TagOne;Trader1;" + kAccessKey + ";", 0));
  EXPECT_EQ(1u, Texts("CR{").size());
  EXPECT_EQ(1u, simulator_->stats().logins_accepted);
  // The further user's key login is a command on the same session, answered with code 6.
  ASSERT_TRUE(log_.Contains("Push OtherTradeKey OK ") ||
              WaitUntil([&] { return log_.Contains("Push OtherTradeKey OK "); }, kE2eWait));
  ASSERT_EQ(2u, Texts("CL{").size());
  EXPECT_EQ(0u, Texts("CL{")[1].rfind("CL{101;TagOne;Trader2;", 0));
  EXPECT_EQ(1u, Requests("/hpsvrmsg/conn.aspx").size()) << "one stream for the whole session";
  ASSERT_TRUE(WaitText("C5{TagOne}"));
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID1"));
}

TEST_F(HttpSocketE2eTest, ARefusedLoginIsRetriedEachSecond) {
  Faults(R"({"refuse_login": 1})");
  CMsgWorker* worker = ConnectHttp();
  ASSERT_NE(nullptr, worker);
  ASSERT_TRUE(sink_.WaitFor("status ID1  202 0", kE2eWait));
  EXPECT_TRUE(log_.Contains("Push Login Fail "));
  EXPECT_EQ(0, proxy_->IsMsgConnected("ID1"));
  Faults(R"({"refuse_login": 0})");
  ASSERT_TRUE(WaitUntil([&] { return simulator_->session_count() == 0; }, kE2eWait));
  Tick(worker);
  EXPECT_TRUE(sink_.WaitFor("status ID1  100 0", kE2eWait));
  EXPECT_EQ(2u, Requests("/hpsvrmsg/conn.aspx").size());
}

// ---- the end of a stream ----

TEST_F(HttpSocketE2eTest, AReconnectAfterTheStreamClosesSubscribesAgainAndPullsTheGap) {
  CMsgWorker* worker = LogInHttp();
  ASSERT_NE(nullptr, worker);
  LoadFull();
  const size_t dropped_at = simulator_->recorder().Count();
  Act(R"({"do": "drop"})");
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  EXPECT_EQ(0, proxy_->IsMsgConnected("ID1"));
  Push("K1", 2);  // while nobody listens
  sink_.Clear();
  Tick(worker);
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 1", kE2eWait));
  ASSERT_TRUE(WaitText("C4{+ID1|K1}", dropped_at));
  EXPECT_EQ(1u, Texts("C4{+ID1|K1}", dropped_at).size());
  Push("K1", 1);  // record 6 shows the gap of 4 and 5, which the item pulls
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 6", kE2eWait));
  ASSERT_TRUE(
      WaitUntil([&] { return HostRecords("ID1", "K1") == ServerRecords("ID1", "K1"); }, kE2eWait));
  ExpectSameRecords("K1", 6);
  const std::vector<std::string> pulls = PullTargets(dropped_at);
  ASSERT_FALSE(pulls.empty());
  EXPECT_EQ("/v1.qelmsg?x=1&a=ID1&b=20251222&c=K1&d=3&e=4&f=0", pulls[0]);
}

TEST_F(HttpSocketE2eTest, ASilentStreamIsWarnedAboutThenDroppedAndConnectedAgain) {
  CMsgWorker* worker = LogInHttp();
  ASSERT_NE(nullptr, worker);
  Faults(R"({"silent": true})");
  TickSeconds(worker, 30);
  EXPECT_TRUE(sink_.WaitFor("status ID1  205 0", kE2eWait));
  TickSeconds(worker, 90);
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  EXPECT_TRUE(log_.Contains("Push Socket Alive Error "));
  Faults(R"({"silent": false})");
  Tick(worker);
  EXPECT_TRUE(sink_.WaitFor("status ID1  100 1", kE2eWait));
  EXPECT_EQ(2u, Requests("/hpsvrmsg/conn.aspx").size());
}

// ---- what the server does wrong ----

struct StreamFaultCase {
  const char* name;
  const char* faults;
};

class HttpStreamFaultE2eTest : public HttpSocketE2eTest,
                               public ::testing::WithParamInterface<StreamFaultCase> {};

TEST_P(HttpStreamFaultE2eTest, TheLoginAndTheRecordsComeThroughWhole) {
  Faults(GetParam().faults);
  ASSERT_NE(nullptr, LogInHttp());
  LoadFull();
  Push("K1", 4);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 7", kE2eWait));
  EXPECT_EQ(RecordNotices(4, 7), Notices("record "));
  ExpectSameRecords("K1", 7);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HttpStreamFaultE2eTest,
    ::testing::Values(StreamFaultCase{"OneByteWrites", R"({"split_writes": "byte"})"},
                      StreamFaultCase{"RandomCuts", R"({"split_writes": "random"})"},
                      StreamFaultCase{"Garbage", R"({"garbage": true})"},
                      StreamFaultCase{"OversizeFrames", R"({"oversize_frame": true})"},
                      StreamFaultCase{"ContinueBeforeTheAnswer", R"({"interim_continue": true})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpSocketE2eTest, FramesWithABadChecksumAreDroppedSoTheLoginIsNeverConfirmed) {
  Faults(R"({"bad_checksum": true})");
  ASSERT_NE(nullptr, ConnectHttp());
  ASSERT_TRUE(WaitText("C1{" + kAccessKey + "}"));
  EXPECT_FALSE(sink_.WaitFor("status ID1  100 0", std::chrono::milliseconds(300)));
  EXPECT_EQ(0, proxy_->IsMsgConnected("ID1"));
}

TEST_F(HttpSocketE2eTest, AStreamClosedMidwayIsReportedAndConnectedAgain) {
  Faults(R"({"close_after_frames": 2})");  // "D1", then one more
  CMsgWorker* worker = LogInHttp();
  ASSERT_NE(nullptr, worker);
  ASSERT_TRUE(ServerAlive());
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  Faults(R"({"close_after_frames": 0})");
  Tick(worker);
  EXPECT_TRUE(sink_.WaitFor("status ID1  100 1", kE2eWait));
}

TEST_F(HttpSocketE2eTest, ARefusedConnectIsRetriedEachSecondWithoutANotice) {
  Faults(R"({"http_connect_status": 500})");
  CMsgWorker* worker = ConnectHttp();
  ASSERT_NE(nullptr, worker);
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Http Socket Connect Refused, Status=500"); },
                        kE2eWait));
  ASSERT_TRUE(WaitUntil([&] { return proxy_->IsMsgConnected("ID1") == 0; }, kE2eWait));
  // The refusal is logged before the socket counts as closed; a tick in between finds it
  // still connected and leaves it to the next tick.
  ASSERT_TRUE(WaitUntil([&] { return worker->http_socket()->IsConnected() == 0; }, kE2eWait));
  Tick(worker);
  ASSERT_TRUE(WaitUntil([&] { return Requests("/hpsvrmsg/conn.aspx").size() == 2; }, kE2eWait));
  EXPECT_EQ(0u, sink_.CountPrefix("status")) << "a refused connect reports nothing";
  Faults(R"({"http_connect_status": 0})");
  ASSERT_TRUE(WaitUntil([&] { return worker->http_socket()->IsConnected() == 0; }, kE2eWait));
  Tick(worker);
  EXPECT_TRUE(sink_.WaitFor("status ID1  100 0", kE2eWait));
}

TEST_F(HttpSocketE2eTest, AFailedSubscribePostEndsTheLinkAndTheNextLoginSubscribesAgain) {
  CMsgWorker* worker = LogInHttp();
  ASSERT_NE(nullptr, worker);
  Faults(R"({"http_command_status": 500})");
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K1", 0));
  // The subscription the server never took would leave the item without records while the
  // alives kept the link looking healthy: the link ends instead.
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  EXPECT_TRUE(log_.Contains("Http Socket Command Post Fail "));
  EXPECT_EQ(0, proxy_->IsMsgConnected("ID1"));
  Faults(R"({"http_command_status": 0})");
  const size_t before = simulator_->recorder().Count();
  Tick(worker);
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 1", kE2eWait));
  ASSERT_TRUE(WaitText("C4{+ID1|K1}", before));
  ASSERT_TRUE(sink_.WaitFor("records ID1 K1 1 3", kE2eWait));
  Push("K1", 1);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 4", kE2eWait));
  ExpectSameRecords("K1", 4);
}

// ---- orders ----

TEST_F(HttpSocketE2eTest, OrdersAreAnsweredFailedOrTimedOutAndAFailedPostEndsTheLink) {
  ASSERT_NE(nullptr, LogInHttp());
  MsgOrderResult answered;
  ASSERT_EQ(0, Order("Echo", 5, &answered));
  EXPECT_EQ(0, answered.failed);
  EXPECT_EQ((std::vector<std::string>{"Acct", "123"}), answered.answer_lines);
  MsgOrderResult refused;
  ASSERT_EQ(4, Order("Fail", 5, &refused));
  EXPECT_EQ(5, refused.error_code);
  EXPECT_EQ("no money", refused.error_text);
  MsgOrderResult unanswered;
  EXPECT_EQ(2, Order("Silent", 1, &unanswered));
  EXPECT_EQ(1, unanswered.failed);
  // The order's post fails: the order is never answered, and the link starts over.
  Faults(R"({"http_command_status": 500})");
  MsgOrderResult lost;
  EXPECT_EQ(2, Order("Echo", 1, &lost));
  EXPECT_EQ(1, lost.failed);
  EXPECT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  EXPECT_EQ(3u, simulator_->stats().orders_received);
}

// ---- mode 0: the push port refused, HTTP on port 80 of the push host ----

// Runs in a child process in a network of its own, where the simulator takes port 80 of
// 127.0.0.1: the HTTP socket of an automatic worker goes to port 80 of the push host.
class AutomaticFallbackE2eTest : public HttpSocketE2eTest {
 protected:
  void SetUp() override {
    if (!IsTestChild()) return;  // the parent only starts the child
    std::string error;
    ASSERT_TRUE(EnterOwnNetwork(&error)) << error;
    sim_options_.http_port = 80;
    HttpSocketE2eTest::SetUp();
  }
  void TearDown() override {
    if (IsTestChild()) HttpSocketE2eTest::TearDown();
  }
  // In the parent: whether the machine lets the test make a network namespace.
  static bool CanRun() { return IsTestChild() || CanMakeNetworkNamespace(); }
  // In the parent: runs this test in a child and returns true.
  bool RanInChild() {
    if (IsTestChild()) return false;
    EXPECT_EQ(0, RunSelfInChild(ThisTest(), {}));
    return true;
  }
};

TEST_F(AutomaticFallbackE2eTest, ARefusedPushPortFallsBackToTheHttpSocketAndLogsIn) {
  if (!CanRun()) GTEST_SKIP() << "making a network namespace needs root (CAP_SYS_ADMIN)";
  if (RanInChild()) return;
  Faults(R"({"refuse_connections": true})");
  AddSimRecord("ID1");
  ASSERT_EQ(1, proxy_->MsgConnect("ID1", 0));
  CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");
  ASSERT_NE(nullptr, worker);
  worker->OnTimer();
  ASSERT_TRUE(sink_.WaitFor("status ID1  204 0", kE2eWait));
  EXPECT_TRUE(log_.Contains("Push Socket Connect Fail, Use HTTP Push (127.0.0.1 : "));
  EXPECT_EQ(kStateHttpSocket, worker->state());
  Tick(worker);
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 0", kE2eWait));
  EXPECT_EQ((std::vector<std::string>{"status ID1  204 0", "status ID1  100 0"}),
            Notices("status"));
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID1"));
  EXPECT_EQ(0u, CountEvents("accept") - Requests("/hpsvrmsg/conn.aspx").size())
      << "no push connection was ever accepted";
  std::vector<nlohmann::json> connects = Requests("/hpsvrmsg/conn.aspx");
  ASSERT_EQ(1u, connects.size());
  EXPECT_EQ("127.0.0.1", connects[0]["headers"]["Host"]);
  LoadFull();
  Push("K1", 2);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 5", kE2eWait));
  ExpectSameRecords("K1", 5);
  MsgOrderResult result;
  EXPECT_EQ(0, Order("Echo", 5, &result));
  // One way: the worker stays on the HTTP socket when the push port opens again.
  Faults(R"({"refuse_connections": false})");
  Act(R"({"do": "drop"})");
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  Tick(worker);
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 1", kE2eWait));
  EXPECT_EQ(kStateHttpSocket, worker->state());
  EXPECT_EQ(2u, Requests("/hpsvrmsg/conn.aspx").size());
}

// ---- through a real HTTP proxy ----

// Runs in a child process whose http_proxy names a tinyproxy that the parent started: the
// stream, the command posts and the pulls all go through it.
class ThroughProxyE2eTest : public HttpSocketE2eTest {
 protected:
  void SetUp() override {
    if (!IsTestChild()) return;
    HttpSocketE2eTest::SetUp();
    WorkerOptions options = TestWorkerOptions();
    options.getenv = ProcessEnvironment();  // the http_proxy the parent gave
    proxy_->SetWorkerOptions(options);
  }
  void TearDown() override {
    if (IsTestChild()) HttpSocketE2eTest::TearDown();
  }
};

TEST_F(ThroughProxyE2eTest, LoginRecordsAndAnOrderThroughTinyproxy) {
  if (!IsTestChild()) {
    if (!TinyproxyProcess::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
    TinyproxyProcess tinyproxy;
    ASSERT_TRUE(tinyproxy.Start()) << tinyproxy.Failure();
    EXPECT_EQ(0, RunSelfInChild(ThisTest(), {"http_proxy=" + tinyproxy.Url(),
                                             "no_proxy=", "NO_PROXY=", "all_proxy=", "ALL_PROXY="}))
        << "the proxy's log:\n"
        << tinyproxy.Log();
    // Every road went through the proxy: the stream, the commands and the pulls.
    const std::vector<std::string> requests = tinyproxy.Requests();
    auto through = [&](const std::string& part) {
      return std::any_of(requests.begin(), requests.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
      });
    };
    EXPECT_TRUE(through("POST http://127.0.0.1:")) << tinyproxy.Log();
    EXPECT_TRUE(through("/hpsvrmsg/conn.aspx?CID=" + std::string(kTestConnectCid) + " HTTP/1.0"))
        << tinyproxy.Log();
    EXPECT_TRUE(through("/hpsvrmsg/cmd.aspx?CID=S1-")) << tinyproxy.Log();
    EXPECT_TRUE(through("GET http://127.0.0.1:")) << tinyproxy.Log();
    return;
  }
  CMsgWorker* worker = LogInHttp();
  ASSERT_NE(nullptr, worker);
  // The socket's own connection went to the proxy; the request line named the server.
  EXPECT_NE(simulator_->http_port(), worker->http_socket()->port());
  EXPECT_EQ("http://" + HttpHost() + "/hpsvrmsg/conn.aspx?CID=" + kTestConnectCid,
            worker->http_socket()->request_target());
  LoadFull();
  Push("K1", 6);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 9", kE2eWait));
  EXPECT_EQ(RecordNotices(4, 9), Notices("record "));
  ExpectSameRecords("K1", 9);
  MsgOrderResult result;
  EXPECT_EQ(0, Order("Echo", 5, &result));
  EXPECT_EQ((std::vector<std::string>{"Acct", "123"}), result.answer_lines);
}

}  // namespace
}  // namespace msgproxy::test
