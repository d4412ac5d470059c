// The pull channels from end to end: a worker in its HTTP pull state (mode 2, or mode 0 behind
// a proxy) logs in to the simulator's pull pages, subscribes, receives records poll by poll,
// loses the link and comes back, and carries orders; once through the HTTP pull (plain login)
// and once through the message pull (version 101 with the challenge). The module runs on the
// manual clock and the tests poll the channel themselves (its poll thread does not run); the
// simulator runs in real time on loopback. Every test runs twice: directly, and with http_proxy
// pointing at a real HTTP proxy (Debian's tinyproxy) whose log must show the channel's
// requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "log/pax_log.h"
#include "support/tinyproxy.h"
#include "transport/http/http_pull.h"
#include "transport/http/msg_pull.h"
#include "transport/socket/resolver.h"

namespace msgproxy::test {
namespace {

// The fixture's access key has the servers' four fields; its second is the connect CID.
const std::string kPullKey = kTestAccessKey;
const std::string kConnectCid = kTestConnectCid;

void ClearProxyVariables() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
}

// Answers 127.0.0.1 for the push host "127.0.0.1:<port>" (the pull pages' host text), so that
// the push socket of mode 0 never asks a name service.
class LoopbackResolver final : public IHostResolver {
 public:
  int32_t ResolveIpv4(const std::string& host, uint32_t* address) override {
    if (host.rfind("127.0.0.1", 0) != 0) return 0;
    *address = htonl(INADDR_LOOPBACK);
    return 1;
  }
};

struct Channel {
  const char* name;
  bool message_pull;   // the user logs in with version 101 (else the plain login)
  bool through_proxy;  // http_proxy names a tinyproxy started for the test
};

void PrintTo(const Channel& channel, std::ostream* out) { *out << channel.name; }

class PullE2eTest : public E2eFixture, public ::testing::WithParamInterface<Channel> {
 protected:
  void SetUp() override {
    ClearProxyVariables();
    if (GetParam().through_proxy) {
      if (!TinyproxyProcess::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
      proxy_server_ = std::make_unique<TinyproxyProcess>(std::chrono::seconds(120));
      ASSERT_TRUE(proxy_server_->Start()) << proxy_server_->Failure();
      proxy_url_ = proxy_server_->Url();
      setenv("http_proxy", proxy_url_.c_str(), 1);
    }
    WorkerFixture::SetUp();
    nlohmann::json scenario = E2eScenario();
    scenario["access_key"] = kPullKey;
    scenario["orders"] = nlohmann::json::parse(R"({
      "Echo": {"reply": "echo"},
      "Fail": {"reply": "fixed", "err_code": 5, "err_desc": "no money", "body": "rejected"},
      "Later": {"reply": "echo", "delay_ms": 50},
      "Silent": {"reply": "none"}})");
    simulator_ = std::make_unique<sim::CSimulator>(sim::ParseScenario(scenario, kE2eDate));
    std::string error;
    ASSERT_TRUE(simulator_->Start(sim::SimOptions{}, &error)) << error;
    pull_address_ = "127.0.0.1:" + std::to_string(simulator_->http_port());
    // The push host of the record is the pull pages' host: the simulator's HTTP port.
    proxy_->AddConnectInfo(kPullKey, "ID1", "127.0.0.1:" + std::to_string(simulator_->http_port()),
                           pull_address_, simulator_->push_port());
  }
  void TearDown() override {
    if (simulator_ == nullptr) return;  // skipped
    E2eFixture::TearDown();
    ClearProxyVariables();
    if (proxy_server_ != nullptr && !HasFailure()) {
      // Every request that reached the channel's pages went through the proxy, which logged it.
      size_t through = 0;
      for (const std::string& line : proxy_server_->Requests()) {
        if (line.find(Pages()) != std::string::npos) ++through;
      }
      EXPECT_GE(through, Requests("").size()) << proxy_server_->Log();
    }
  }

  bool MessagePull() const { return GetParam().message_pull; }
  std::string Pages() const { return MessagePull() ? "/MsgPull/" : "/HttpPull/"; }

  // MsgConnect of ID1 in `mode` (with the first account in version 101 for the message pull).
  CMsgWorker* ConnectPull(int32_t mode = 2) {
    const int32_t connected = MessagePull()
                                  ? proxy_->MsgConnect("ID1", mode, "Trader1", "TradeKeySecret1",
                                                       "PasswordSecret1", "101")
                                  : proxy_->MsgConnect("ID1", mode);
    return connected == 1 ? proxy_->FindWorkerForTest("ID1") : nullptr;
  }
  CPullChannel* Channel(CMsgWorker* worker) { return worker->pull_channel(); }
  // One clock second on, then one poll of the worker's channel.
  void Poll(CMsgWorker* worker) {
    Advance(1);
    Channel(worker)->OnTimer();
  }
  // Polls (at most `polls` times) until `done` holds; waits for the frame thread after each.
  bool PollUntil(CMsgWorker* worker, const std::function<bool()>& done, int polls = 20) {
    for (int i = 0; i < polls; ++i) {
      if (done()) return true;
      Poll(worker);
      if (WaitUntil(done, std::chrono::milliseconds(200))) return true;
    }
    return done();
  }
  // Connects in `mode` (one connect step) and polls until the host has the status of a login.
  CMsgWorker* LogIn(int32_t mode = 2, const std::string& notice = "status ID1  100 0") {
    CMsgWorker* worker = ConnectPull(mode);
    if (worker == nullptr) return nullptr;
    worker->OnTimer();
    if (Channel(worker) == nullptr || !PollUntil(worker, [&] { return sink_.Count(notice) > 0; })) {
      return nullptr;
    }
    return worker;
  }
  // Subscribes K1 and waits until the host holds the server's records.
  void Subscribe(CMsgWorker* worker) {
    ASSERT_EQ(1, proxy_->AddMsg("ID1", "K1", 0));
    ASSERT_TRUE(WaitUntil([&] { return HostRecords("ID1", "K1").size() == 3; }, kE2eWait));
    ASSERT_TRUE(WaitText("C4{+ID1|K1}"));
    (void)worker;
  }
  // The HTTP requests of the simulator to `page` of the channel, from event `from` on.
  std::vector<nlohmann::json> Requests(const std::string& page, size_t from = 0) {
    std::vector<nlohmann::json> requests;
    std::vector<nlohmann::json> events = simulator_->recorder().Events();
    for (size_t i = from; i < events.size(); ++i) {
      if (events[i]["type"] != "http") continue;
      const std::string target = events[i]["target"];
      if (target.rfind(Pages() + page, 0) == 0) requests.push_back(events[i]);
    }
    return requests;
  }
  // The connection context the simulator received on conn.aspx requests from event `from` on:
  // the CID of the query, or the ClientID of the envelope.
  std::vector<std::string> ConnectContexts(size_t from = 0) {
    std::vector<std::string> contexts;
    std::vector<nlohmann::json> events = simulator_->recorder().Events();
    for (size_t i = from; i < events.size(); ++i) {
      if (MessagePull() && events[i]["type"] == "envelope" && events[i]["page"] == "conn.aspx") {
        contexts.push_back(events[i].value("client_id", "?"));
      }
      if (!MessagePull() && events[i]["type"] == "http") {
        const std::string target = events[i]["target"];
        const std::string conn = "/HttpPull/conn.aspx?CID=";
        if (target.rfind(conn, 0) == 0) contexts.push_back(target.substr(conn.size()));
      }
    }
    return contexts;
  }
  void SetPullOptions(const std::function<void(WorkerOptions&)>& change) {
    WorkerOptions options;
    options.run_timer = false;
    options.run_channel_poll = false;
    options.connect_wait_ms = 2000;
    options.load_settings = [](SharedSettings* settings, std::string*) {
      settings->pass_phrase = kTestPassPhrase;
      settings->server_prefix = kTestServerPrefix;
      settings->client_prefix = kTestClientPrefix;
      return true;
    };
    options.getenv = [this](const char* name) -> const char* {
      return std::string(name) == "http_proxy" && !proxy_url_.empty() ? proxy_url_.c_str()
                                                                      : nullptr;
    };
    change(options);
    proxy_->SetWorkerOptions(options);
  }

  LoopbackResolver resolver_;  // outlives the workers (Fini runs in TearDown)
  std::unique_ptr<TinyproxyProcess> proxy_server_;
  std::string proxy_url_;  // empty: no proxy
};

TEST_P(PullE2eTest, Mode2LogsInSubscribesAndGetsEveryRecordPollByPoll) {
  CMsgWorker* worker = LogIn();
  ASSERT_NE(nullptr, worker);
  EXPECT_EQ(kStateHttpPull, worker->state());
  EXPECT_EQ(MessagePull(), dynamic_cast<CMsgPull*>(Channel(worker)) != nullptr);
  EXPECT_TRUE(log_.Contains("Http Async mode Connect OK (127.0.0.1:"));
  EXPECT_TRUE(log_.Contains(MessagePull() ? "Push LoginNew OK " : "Push Login OK "));
  if (MessagePull()) {
    EXPECT_EQ(1u, Texts("CR{").size());  // the challenge was answered over cmd.aspx
    EXPECT_TRUE(log_.Contains("MsgWorker VerifyHash Succeeded! "));
  }
  ASSERT_TRUE(WaitText("C5{TagOne}"));
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID1"));
  EXPECT_EQ((std::vector<std::string>{kConnectCid}), ConnectContexts());

  Subscribe(worker);
  Act(R"({"do": "tick", "id": "ID1", "key": "K1", "count": 3})");
  ASSERT_TRUE(PollUntil(worker, [&] { return HostRecords("ID1", "K1").size() == 6; }));
  Act(R"({"do": "tick", "id": "ID1", "key": "K1", "count": 2})");
  ASSERT_TRUE(PollUntil(worker, [&] { return HostRecords("ID1", "K1").size() == 8; }));
  EXPECT_EQ(ServerRecords("ID1", "K1"), HostRecords("ID1", "K1"));
  EXPECT_TRUE(sink_.WaitCount("record ID1 K1 8", 1));  // notices follow the stored records
  for (int index = 4; index <= 8; ++index) {
    EXPECT_EQ(1u, sink_.Count("record ID1 K1 " + std::to_string(index))) << index;
  }
  // No keep-alive goes out on a pull channel: the polls are its rhythm.
  Advance(31);
  worker->OnTimer();
  EXPECT_TRUE(Texts("C2{").empty());
}

TEST_P(PullE2eTest, AFrameSplitAcrossTwoPollsIsDeliveredOnce) {
  CMsgWorker* worker = LogIn();
  ASSERT_NE(nullptr, worker);
  Subscribe(worker);
  Act(R"({"do": "faults", "faults": {"pull_split_frame": true}})");
  Act(R"({"do": "tick", "id": "ID1", "key": "K1"})");
  Poll(worker);
  EXPECT_GT(Channel(worker)->StreamFill(), 0u);  // half a frame waits for the next poll
  ASSERT_TRUE(PollUntil(worker, [&] { return HostRecords("ID1", "K1").size() == 4; }));
  // The notice follows the stored record once the item's section has closed.
  EXPECT_TRUE(sink_.WaitCount("record ID1 K1 4", 1));
  EXPECT_EQ(1u, sink_.Count("record ID1 K1 4"));
  EXPECT_EQ(ServerRecords("ID1", "K1"), HostRecords("ID1", "K1"));
}

TEST_P(PullE2eTest, ARefusedPollEndsTheLinkAndTheNextStepLogsInAgain) {
  CMsgWorker* worker = LogIn();
  ASSERT_NE(nullptr, worker);
  Subscribe(worker);
  // Half a frame is in the stream when the refusal comes.
  Act(R"({"do": "faults", "faults": {"pull_split_frame": true}})");
  Act(R"({"do": "tick", "id": "ID1", "key": "K1"})");
  Poll(worker);
  const size_t held = Channel(worker)->StreamFill();
  ASSERT_GT(held, 0u);
  Act(R"({"do": "faults", "faults": {"pull_split_frame": false, "pull_refuse": "getdata.aspx"}})");
  Poll(worker);
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  EXPECT_EQ(0, proxy_->IsMsgConnected("ID1"));
  // The HTTP pull empties its stream on a refused poll, the message pull keeps it.
  EXPECT_EQ(MessagePull() ? held : 0u, Channel(worker)->StreamFill());

  Act(R"({"do": "faults", "faults": {"pull_refuse": ""}})");
  const size_t from = simulator_->recorder().Count();
  Tick(worker);  // the connect step connects and logs in again
  ASSERT_TRUE(PollUntil(worker, [&] { return sink_.CountPrefix("status ID1  100 ") == 2; }));
  EXPECT_EQ((std::vector<std::string>{kConnectCid}), ConnectContexts(from));
  ASSERT_TRUE(WaitText("C4{+ID1|K1}", from));  // the item subscribes again
  Act(R"({"do": "tick", "id": "ID1", "key": "K1"})");
  // The record cut by the refusal is pulled back as a gap: nothing lost, nothing twice.
  ASSERT_TRUE(PollUntil(worker, [&] {
    return HostRecords("ID1", "K1") == ServerRecords("ID1", "K1") &&
           HostRecords("ID1", "K1").size() == 5;
  }));
  if (MessagePull()) {
    // The reconnect carried the CtxKey of the first connection.
    std::vector<nlohmann::json> events = simulator_->recorder().Events();
    std::vector<std::string> keys;
    for (const auto& e : events) {
      if (e["type"] == "envelope" && e["page"] == "conn.aspx") keys.push_back(e["ctx_key"]);
    }
    ASSERT_EQ(2u, keys.size());
    EXPECT_EQ("", keys[0]);
    EXPECT_NE("", keys[1]);
  }
}

TEST_P(PullE2eTest, LogoutEmptiesTheContextAndTheNextConnectUsesTheAccessKeysCid) {
  CMsgWorker* worker = LogIn();
  ASSERT_NE(nullptr, worker);
  ASSERT_NE("", Channel(worker)->CurrentContext());
  EXPECT_EQ(1, worker->Logout());
  EXPECT_EQ(1u, Requests("logout.aspx").size());
  EXPECT_EQ("", Channel(worker)->CurrentContext());
  EXPECT_EQ(0, proxy_->IsMsgConnected("ID1"));
  const size_t from = simulator_->recorder().Count();
  Tick(worker);
  EXPECT_EQ((std::vector<std::string>{kConnectCid}), ConnectContexts(from));
  EXPECT_EQ(1, Channel(worker)->IsConnected());
}

TEST_P(PullE2eTest, TwoPollsAreNeverLessThanASecondApart) {
  CMsgWorker* worker = LogIn();
  ASSERT_NE(nullptr, worker);
  const size_t before = Requests("getdata.aspx").size();
  Channel(worker)->OnTimer();  // the same clock second as the last poll
  Channel(worker)->OnTimer();
  EXPECT_EQ(before, Requests("getdata.aspx").size());
  Advance(1);
  Channel(worker)->OnTimer();
  Channel(worker)->OnTimer();
  EXPECT_EQ(before + 1, Requests("getdata.aspx").size());
}

TEST_P(PullE2eTest, OrdersAreAnsweredWithAndWithoutErrorAndTimeOut) {
  CMsgWorker* worker = LogIn();
  ASSERT_NE(nullptr, worker);
  MsgOrderResult result;
  const uint8_t data[] = {'a', 'b', 'c'};
  EXPECT_EQ(0, proxy_->ExecOrder("ID1", "Echo", {"Acct", "123"}, data, 3, 5, &result));
  EXPECT_EQ(0, result.failed);
  EXPECT_EQ(3, result.answer_length);
  delete[] result.answer_data;

  result = MsgOrderResult();
  EXPECT_EQ(4, proxy_->ExecOrder("ID1", "Fail", {}, nullptr, 0, 5, &result));
  EXPECT_EQ(5, result.error_code);
  EXPECT_EQ("no money", result.error_text);
  delete[] result.answer_data;

  // An answer that the server sends later comes with a poll.
  result = MsgOrderResult();
  std::atomic<int32_t> later{-1};
  std::thread order([&] { later = proxy_->ExecOrder("ID1", "Later", {}, nullptr, 0, 5, &result); });
  ASSERT_TRUE(PollUntil(worker, [&] { return later.load() >= 0; }));
  order.join();
  EXPECT_EQ(0, later.load());
  delete[] result.answer_data;

  result = MsgOrderResult();
  EXPECT_EQ(2, proxy_->ExecOrder("ID1", "Silent", {}, nullptr, 0, 1, &result));
  EXPECT_EQ(1, result.failed);
  EXPECT_TRUE(log_.Contains("ExecOrder MsgID=ID1 Token="));
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID1"));
}

TEST_P(PullE2eTest, AFailedOrderPostEndsTheLinkAndReportsIt) {
  CMsgWorker* worker = LogIn();
  ASSERT_NE(nullptr, worker);
  Act(R"({"do": "faults", "faults": {"http_status": 500}})");
  MsgOrderResult result;
  EXPECT_EQ(1, proxy_->ExecOrder("ID1", "Echo", {}, nullptr, 0, 5, &result));
  EXPECT_EQ(1, result.failed);
  EXPECT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  EXPECT_EQ(0, proxy_->IsMsgConnected("ID1"));
}

TEST_P(PullE2eTest, ASilentLinkWarnsAt30SecondsAndIsDroppedAt120) {
  CMsgWorker* worker = LogIn();
  ASSERT_NE(nullptr, worker);
  Advance(30);
  worker->OnTimer();
  ASSERT_TRUE(sink_.WaitFor("status ID1  205 0", kE2eWait));
  EXPECT_TRUE(log_.Contains("Push Socket NoAlive Warning "));
  Advance(90);
  worker->OnTimer();
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  EXPECT_TRUE(log_.Contains("Push Socket Alive Error "));
  EXPECT_EQ(0, Channel(worker)->IsConnected());
  Tick(worker);  // connects again
  EXPECT_EQ(1, Channel(worker)->IsConnected());
  // An alive frame is a sign of life that the polls bring.
  ASSERT_TRUE(PollUntil(worker, [&] { return sink_.CountPrefix("status ID1  100 ") == 2; }));
  Act(R"({"do": "alive"})");
  ASSERT_TRUE(PollUntil(worker, [&] { return log_.Count("Receiving alive frame") == 1; }));
}

TEST_P(PullE2eTest, FailingPollsEndTheLinkEachTimeAndTheWorkerComesBack) {
  struct Case {
    const char* name;
    const char* on;
    const char* off;
  };
  const Case kCases[] = {
      {"HTTP 500", R"({"http_status": 500})", R"({"http_status": 0})"},
      {"a reply cut mid-body", R"({"pull_cut_body": true})", R"({"pull_cut_body": false})"},
  };
  CMsgWorker* worker = LogIn();
  ASSERT_NE(nullptr, worker);
  size_t drops = 0;
  size_t logins = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Act(std::string(R"({"do": "faults", "faults": )") + c.on + "}");
    Act(R"({"do": "alive"})");  // the cut needs data in the reply
    Poll(worker);
    ASSERT_TRUE(sink_.WaitCount("status ID1  201 0", ++drops, kE2eWait));
    EXPECT_EQ(0, Channel(worker)->IsConnected());
    Act(std::string(R"({"do": "faults", "faults": )") + c.off + "}");
    Tick(worker);
    ++logins;
    ASSERT_TRUE(PollUntil(worker, [&] { return sink_.CountPrefix("status ID1  100 ") == logins; }));
  }
}

TEST_P(PullE2eTest, ASlowReplyPastTheTimeOutEndsTheLink) {
  // Room for a slow reply through the proxy on a loaded (or sanitized) build: 100 ms of delay
  // against 1000 ms of time-out, and 3000 ms past it.
  SetPullOptions([](WorkerOptions& options) { options.channel_timeout_ms = 1000; });
  CMsgWorker* worker = LogIn();
  ASSERT_NE(nullptr, worker);
  Act(R"({"do": "faults", "faults": {"pull_delay_ms": 100}})");  // slow, within the time-out
  Act(R"({"do": "alive"})");
  ASSERT_TRUE(PollUntil(worker, [&] { return log_.Count("Receiving alive frame") == 1; }));
  Act(R"({"do": "faults", "faults": {"pull_delay_ms": 3000}})");
  Poll(worker);
  EXPECT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
}

INSTANTIATE_TEST_SUITE_P(Channels, PullE2eTest,
                         ::testing::Values(Channel{"HttpPull", false, false},
                                           Channel{"MsgPull", true, false},
                                           Channel{"HttpPullViaTinyproxy", false, true},
                                           Channel{"MsgPullViaTinyproxy", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what only one of the channels does ----

class HttpPullE2eTest : public PullE2eTest {};
class MsgPullE2eTest : public PullE2eTest {};

TEST_P(MsgPullE2eTest, FurtherUsersLogInWithinTheContextAsOtherTradeKeys) {
  proxy_->AddUser("ID1", "Trader2", "TradeKeySecret2", "PasswordSecret2", "101");
  CMsgWorker* worker = ConnectPull();
  ASSERT_NE(nullptr, worker);
  proxy_->AddUser("ID1", "Trader2", "TradeKeySecret2", "PasswordSecret2", "101");
  worker->OnTimer();
  ASSERT_TRUE(PollUntil(worker, [&] { return log_.Count("Push OtherTradeKey OK ") == 1; }));
  EXPECT_EQ(2u, Texts("CL{").size());
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID1"));
  EXPECT_EQ(1u, simulator_->session_count());  // one login context
}

TEST_P(MsgPullE2eTest, ANewClientIdOnEveryReplyKeepsTheRecordsComing) {
  CMsgWorker* worker = LogIn();
  ASSERT_NE(nullptr, worker);
  Act(R"({"do": "faults", "faults": {"new_client_id": true}})");
  Subscribe(worker);
  const std::string before = Channel(worker)->CurrentContext();
  Act(R"({"do": "tick", "id": "ID1", "key": "K1", "count": 2})");
  ASSERT_TRUE(PollUntil(worker, [&] { return HostRecords("ID1", "K1").size() == 5; }));
  EXPECT_NE(before, Channel(worker)->CurrentContext());
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID1"));
}

TEST_P(MsgPullE2eTest, AnEnvelopeThatDoesNotDecryptIsRefused) {
  CMsgWorker* worker = LogIn();
  ASSERT_NE(nullptr, worker);
  Act(R"({"do": "faults", "faults": {"bad_envelope": true}})");
  Poll(worker);
  EXPECT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  EXPECT_EQ(0, proxy_->IsMsgConnected("ID1"));
}

INSTANTIATE_TEST_SUITE_P(Channels, MsgPullE2eTest,
                         ::testing::Values(Channel{"MsgPull", true, false},
                                           Channel{"MsgPullViaTinyproxy", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(HttpPullE2eTest, AKeyLoginOfVersion100GoesToTheConnectPage) {
  ASSERT_EQ(1,
            proxy_->MsgConnect("ID1", 2, "Trader1", "TradeKeySecret1", "PasswordSecret1", "100"));
  CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");
  ASSERT_NE(nullptr, worker);
  EXPECT_NE(nullptr, dynamic_cast<CHttpPull*>(Channel(worker)));
  worker->OnTimer();
  ASSERT_TRUE(PollUntil(worker, [&] { return sink_.Count("status ID1  100 0") == 1; }));
  EXPECT_EQ((std::vector<std::string>{"CL{100;TagOne;Trader1;" + kPullKey + "}"}), Texts("CL{"));
}

TEST_P(HttpPullE2eTest, Mode0FallsBackToThePullChannelWhenAProxyIsConfigured) {
  // The worker's probe sees a proxy; the HTTP client itself reaches the simulator directly.
  SetPullOptions([&](WorkerOptions& options) {
    options.resolver = &resolver_;
    options.getenv = [this](const char* name) -> const char* {
      if (std::string(name) != "http_proxy") return nullptr;
      return proxy_url_.empty() ? "http://127.0.0.1:9" : proxy_url_.c_str();
    };
  });
  Act(R"({"do": "faults", "faults": {"refuse_connections": true}})");
  CMsgWorker* worker = ConnectPull(0);
  ASSERT_NE(nullptr, worker);
  ASSERT_NE(nullptr, Channel(worker));
  EXPECT_EQ(kStatePush, worker->state());
  worker->OnTimer();  // the push port refuses: the first failure falls back
  ASSERT_TRUE(sink_.WaitFor("status ID1  204 0", kE2eWait));
  EXPECT_TRUE(log_.Contains("Push Socket Connect Fail, Use HTTP Push (127.0.0.1:"));
  EXPECT_EQ(kStateHttpPull, worker->state());
  Tick(worker);
  ASSERT_TRUE(PollUntil(worker, [&] { return sink_.Count("status ID1  100 0") == 1; }));
  EXPECT_TRUE(log_.Contains("Http Async mode Connect OK "));
  Subscribe(worker);
}

TEST_P(HttpPullE2eTest, Mode0MakesThePullChannelOnlyBehindAProxy) {
  SetPullOptions([&](WorkerOptions& options) { options.resolver = &resolver_; });
  CMsgWorker* worker = ConnectPull(0);
  ASSERT_NE(nullptr, worker);
  // Through the proxy the connection is not direct: the pull channel is made.
  EXPECT_EQ(GetParam().through_proxy, Channel(worker) != nullptr);
}

INSTANTIATE_TEST_SUITE_P(Channels, HttpPullE2eTest,
                         ::testing::Values(Channel{"HttpPull", false, false},
                                           Channel{"HttpPullViaTinyproxy", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace msgproxy::test
