// Connections from end to end: the module's workers log in to the simulator, lose it, are
// refused, challenged and left in silence, and share one server between two IDs; the module's
// supervision runs on the manual clock, the simulator in real time on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "e2e_fixture.h"
#include "log/pax_log.h"
#include "tools/sim/engine_crypto.h"
#include "tools/sim/login.h"

namespace msgproxy::test {
namespace {

const std::string kAccessKey = kTestAccessKey;

class ConnectionE2eTest : public E2eFixture {
 protected:
  // MsgConnect of ID1 with the first account in `version`, then the connect step.
  CMsgWorker* ConnectUser(const std::string& version, int32_t mode = 0) {
    AddSimRecord("ID1");
    if (proxy_->MsgConnect("ID1", mode, "Trader1", "TradeKeySecret1", "PasswordSecret1", version) !=
        1) {
      return nullptr;
    }
    CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");
    if (worker != nullptr) worker->OnTimer();
    return worker;
  }
  // The "CL{...}" key logins the simulator received, their payloads cut at ';'.
  std::vector<std::vector<std::string>> KeyLogins(size_t from = 0) {
    std::vector<std::vector<std::string>> logins;
    for (const std::string& text : Texts("CL{", from)) {
      logins.push_back(sim::SplitFields(text.substr(3, text.size() - 4)));
    }
    return logins;
  }
  // The login texts the simulator received from event `from` on: every "C..." but the
  // keep-alives, whose first one may go out in the tick of the login.
  std::vector<std::string> LoginTexts(size_t from = 0) {
    std::vector<std::string> texts = Texts("C", from);
    texts.erase(std::remove_if(texts.begin(), texts.end(),
                               [](const std::string& t) { return t.rfind("C2{", 0) == 0; }),
                texts.end());
    return texts;
  }
  size_t CountKeyLoginsOf(const std::string& uid) {
    size_t count = 0;
    for (const auto& fields : KeyLogins()) count += fields.size() > 2 && fields[2] == uid;
    return count;
  }
};

// ---- plain login, drop and re-login ----

TEST_F(ConnectionE2eTest, PlainLoginThenAServerDropThenReloginWithDetail1) {
  CMsgWorker* worker = LogInPlain();
  ASSERT_NE(nullptr, worker);
  ASSERT_TRUE(WaitText("C5{TagOne}"));
  EXPECT_EQ((std::vector<std::string>{"C1{" + kAccessKey + "}", "C5{TagOne}"}), LoginTexts());
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID1"));
  EXPECT_TRUE(log_.Contains("Push Login OK (127.0.0.1 : "));

  const size_t dropped_at = simulator_->recorder().Count();
  Act(R"({"do": "drop"})");
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  EXPECT_EQ(0, proxy_->IsMsgConnected("ID1"));
  Tick(worker);  // the next connect step reconnects
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 1", kE2eWait));
  EXPECT_EQ(1u, CountEvents("accept", dropped_at));
  ASSERT_TRUE(WaitText("C5{TagOne}", dropped_at));
  EXPECT_EQ((std::vector<std::string>{"C1{" + kAccessKey + "}", "C5{TagOne}"}),
            LoginTexts(dropped_at));
  Tick(worker);
  ASSERT_TRUE(RoundTrip());
  EXPECT_EQ(1u, sink_.Count("status ID1  201 0"));
  EXPECT_EQ(
      (std::vector<std::string>{"status ID1  100 0", "status ID1  201 0", "status ID1  100 1"}),
      Notices("status"));
}

// ---- key logins ----

struct KeyLoginCase {
  const char* name;
  const char* version;  // the host's login version
  const char* head;     // what the message begins with
};

class KeyLoginE2eTest : public ConnectionE2eTest,
                        public ::testing::WithParamInterface<KeyLoginCase> {};

TEST_P(KeyLoginE2eTest, KeyLoginNamesItsVersionAndIsAccepted) {
  ASSERT_NE(nullptr, ConnectUser(GetParam().version));
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 0", kE2eWait));
  EXPECT_EQ((std::vector<std::string>{std::string("CL{") + GetParam().head + "TagOne;Trader1;" +
                                      kAccessKey + "}"}),
            Texts("CL{"));
  EXPECT_TRUE(log_.Contains(std::string("Push Socket GetLoginAccessKey OK [") + GetParam().head +
                            "TagOne;Trader1;" + kLogMask + "]"));
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID1"));
}

INSTANTIATE_TEST_SUITE_P(Versions, KeyLoginE2eTest,
                         ::testing::Values(KeyLoginCase{"Empty", "", "100;"},
                                           KeyLoginCase{"V100", "100", "100;"},
                                           KeyLoginCase{"V7", "7", "100;"},
                                           KeyLoginCase{"V200", "200", "200;"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionE2eTest, Version101LoginWithTheWholeChallenge) {
  ASSERT_NE(nullptr, ConnectUser("101"));
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 0", kE2eWait));
  auto logins = KeyLogins();
  ASSERT_EQ(1u, logins.size());
  const std::vector<std::string>& fields = logins[0];
  ASSERT_EQ(8u, fields.size());  // 101;tag;UID;key;encrypted trade key;hash;time;tag2
  EXPECT_EQ("101", fields[0]);
  EXPECT_EQ("TagOne", fields[1]);
  EXPECT_EQ("Trader1", fields[2]);
  EXPECT_EQ(kAccessKey, fields[3]);
  EXPECT_FALSE(fields[4].empty());
  EXPECT_EQ(28u, fields[5].size());
  EXPECT_EQ("20251222-104000", fields[6]);  // the login time text of the manual clock
  EXPECT_EQ("TagTwo", fields[7]);           // the second client tag last
  // The challenge was verified and answered, and the server accepted the answer.
  auto replies = Texts("CR{");
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(4u, sim::SplitFields(replies[0].substr(3, replies[0].size() - 4)).size());
  EXPECT_EQ(1u, simulator_->stats().logins_accepted);
  EXPECT_TRUE(log_.Contains("MsgWorker VerifyHash Succeeded! ServerTime="));
  EXPECT_TRUE(log_.Contains(std::string("ChallengePhrase=") + kLogMask));
  EXPECT_TRUE(log_.Contains("Push LoginNew OK "));
  ASSERT_TRUE(WaitText("C5{TagOne}"));
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID1"));
}

struct ChallengeCase {
  const char* name;
  const char* fault;
  const char* status;  // the host's notice
  bool accepted;
};

class ChallengeE2eTest : public ConnectionE2eTest,
                         public ::testing::WithParamInterface<ChallengeCase> {};

TEST_P(ChallengeE2eTest, ChallengeHashIsComparedWithoutRegardToCase) {
  const ChallengeCase& c = GetParam();
  Act(std::string(R"({"do": "faults", "faults": {")") + c.fault + R"(": true}})");
  ASSERT_NE(nullptr, ConnectUser("101"));
  ASSERT_TRUE(sink_.WaitFor(c.status, kE2eWait));
  EXPECT_EQ(c.accepted ? 1 : 0, proxy_->IsMsgConnected("ID1"));
  if (c.accepted) {
    EXPECT_EQ(1u, Texts("CR{").size());
    EXPECT_EQ(1u, simulator_->stats().logins_accepted);
  } else {
    // Refused by the module: no reply, and the module closed the connection.
    ASSERT_TRUE(WaitEvent("close"));
    EXPECT_TRUE(Texts("CR{").empty());
    EXPECT_TRUE(log_.Contains("MsgWorker VerifyHash FAILE! "));
    EXPECT_TRUE(log_.Contains("Push Socket LoginNewChallenge Hash Error! "));
  }
}

INSTANTIATE_TEST_SUITE_P(Hashes, ChallengeE2eTest,
                         ::testing::Values(ChallengeCase{"OtherLetterCaseAccepted",
                                                         "challenge_hash_case", "status ID1  100 0",
                                                         true},
                                           ChallengeCase{"WrongHashRefused", "wrong_challenge_hash",
                                                         "status ID1  202 0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- refusals and foreign answers ----

TEST_F(ConnectionE2eTest, RefusedLoginIsRetriedEachSecond) {
  Act(R"({"do": "faults", "faults": {"refuse_login": 1}})");
  CMsgWorker* worker = ConnectSim("ID1");
  ASSERT_NE(nullptr, worker);
  worker->OnTimer();
  for (size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(sink_.WaitCount("status ID1  202 0", round, kE2eWait));
    EXPECT_EQ(0, proxy_->IsMsgConnected("ID1"));
    EXPECT_EQ(round, log_.Count("Push Login Fail "));
    ASSERT_TRUE(WaitUntil([&] { return CountEvents("close") == round; }, kE2eWait));
    EXPECT_EQ(round, Texts("C1{").size());
    Tick(worker);  // one second later: a new connection and login
    ASSERT_TRUE(WaitUntil([&] { return Texts("C1{").size() == round + 1; }, kE2eWait));
    EXPECT_EQ(round + 1, CountEvents("accept"));
  }
  Act(R"({"do": "faults", "faults": {"refuse_login": 0}})");
  ASSERT_TRUE(sink_.WaitCount("status ID1  202 0", 4, kE2eWait));
  ASSERT_TRUE(WaitUntil([&] { return CountEvents("close") == 4; }, kE2eWait));
  Tick(worker);
  EXPECT_TRUE(sink_.WaitFor("status ID1  100 0", kE2eWait));
  EXPECT_TRUE(WaitText("C5{TagOne}"));
}

TEST_F(ConnectionE2eTest, LoginResultWithTheKeyInAnotherLetterCaseIsIgnored) {
  Act(R"({"do": "faults", "faults": {"key_echo_case": true}})");
  CMsgWorker* worker = ConnectSim("ID1");
  ASSERT_NE(nullptr, worker);
  worker->OnTimer();
  ASSERT_TRUE(WaitText("C1{" + kAccessKey + "}"));
  ASSERT_TRUE(ServerAlive());  // the "D1" before it has been handled: ignored
  ASSERT_TRUE(RoundTrip());
  EXPECT_EQ(0u, sink_.CountPrefix("status"));
  EXPECT_EQ(0, proxy_->IsMsgConnected("ID1"));
  EXPECT_TRUE(Texts("C5{").empty());
  EXPECT_EQ(0u, log_.Count("Push Login"));

  // Logged in for real, a refusal whose key differs in letter case changes nothing either.
  Act(R"({"do": "faults", "faults": {"key_echo_case": false}})");
  Act(R"({"do": "drop"})");
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  Tick(worker);
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 0", kE2eWait));
  std::string other_case = kAccessKey;
  for (char& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Act(nlohmann::json{{"do", "text"}, {"text", "D101" + other_case}}.dump());
  ASSERT_TRUE(ServerAlive());
  EXPECT_EQ(0u, sink_.Count("status ID1  202 0"));
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID1"));
}

// ---- supervision on the manual clock ----

TEST_F(ConnectionE2eTest, SilenceIsWarnedAboutEvery30SecondsDroppedAt120AndReconnected) {
  CMsgWorker* worker = LogInPlain();
  ASSERT_NE(nullptr, worker);
  std::vector<int> warnings;
  for (int second = 1; second <= 119; ++second) {
    const size_t before = sink_.Count("status ID1  205 0");
    Tick(worker);
    if (sink_.Count("status ID1  205 0") > before) warnings.push_back(second);
  }
  EXPECT_EQ((std::vector<int>{30, 60, 90}), warnings);
  EXPECT_EQ(3u, log_.Count("Push Socket NoAlive Warning (127.0.0.1 : "));
  EXPECT_EQ(0u, sink_.Count("status ID1  201 0"));
  EXPECT_EQ(0u, log_.Count("Push Socket Alive Error "));
  const size_t dropped_at = simulator_->recorder().Count();
  Tick(worker);  // 120 seconds without a sign of life
  EXPECT_EQ(1u, log_.Count("Push Socket Alive Error (127.0.0.1 : "));
  EXPECT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  ASSERT_TRUE(WaitEvent("close", dropped_at));  // the module ended the connection
  Tick(worker);
  EXPECT_TRUE(sink_.WaitFor("status ID1  100 1", kE2eWait));
  EXPECT_EQ(1u, Texts("C1{", dropped_at).size());
  EXPECT_EQ(1u, sink_.Count("status ID1  201 0"));
}

TEST_F(ConnectionE2eTest, KeepAlivesEvery31SecondsWhileTheServerSendsAlivesEvery20) {
  CMsgWorker* worker = LogInPlain();
  ASSERT_NE(nullptr, worker);
  worker->OnTimer();  // logged in now: the first keep-alive goes at once
  ASSERT_TRUE(RoundTrip());
  ASSERT_EQ(1u, Texts("C2{").size());
  EXPECT_EQ("C2{" + kAccessKey + "}", Texts("C2{")[0]);
  // Keep-alives the simulator has received, by the second of module time they were counted.
  const std::vector<std::pair<int, size_t>> expected = {{30, 1}, {31, 2}, {61, 2}, {62, 3},
                                                        {92, 3}, {93, 4}, {100, 4}};
  size_t next = 0;
  for (int second = 1; second <= 100; ++second) {
    Advance(1);
    if (second % 20 == 0) {
      ASSERT_TRUE(ServerAlive()) << second;
    }
    worker->OnTimer();
    if (next < expected.size() && expected[next].first == second) {
      ASSERT_TRUE(RoundTrip());
      EXPECT_EQ(expected[next].second, Texts("C2{").size()) << "at second " << second;
      ++next;
    }
  }
  EXPECT_EQ(0u, sink_.Count("status ID1  205 0"));
  EXPECT_EQ(5u, log_.Count("Receiving alive frame, time="));
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID1"));
}

// ---- connect modes ----

TEST_F(ConnectionE2eTest, PushOnlyAgainstAClosedPortGivesUpThenRetriesThePlainLoginEvery60Ticks) {
  Act(R"({"do": "faults", "faults": {"refuse_connections": true}})");
  CMsgWorker* worker = ConnectUser("100", /*mode=*/3);
  ASSERT_NE(nullptr, worker);
  EXPECT_TRUE(sink_.WaitFor("status ID1  203 0", kE2eWait));
  EXPECT_TRUE(log_.Contains("Push Socket Connect Fail, Use HTTP (127.0.0.1 : "));
  EXPECT_EQ(kStateNone, worker->state());
  TickSeconds(worker, 60);  // the 60th idle tick tries the closed port again, quietly
  EXPECT_EQ(kStateNone, worker->state());
  EXPECT_EQ(1u, sink_.Count("status ID1  203 0"));
  EXPECT_EQ(0u, CountEvents("accept"));
  Act(R"({"do": "faults", "faults": {"refuse_connections": false}})");
  TickSeconds(worker, 59);
  EXPECT_EQ(kStateNone, worker->state());
  EXPECT_EQ(0u, CountEvents("accept"));
  Tick(worker);  // tick 60: the push socket again, with the plain login although a user is set
  EXPECT_EQ(kStatePush, worker->state());
  EXPECT_TRUE(log_.Contains("Push Socket Re-Connect OK (127.0.0.1 : "));
  ASSERT_TRUE(WaitText("C1{" + kAccessKey + "}"));
  EXPECT_TRUE(Texts("CL{").empty());
  EXPECT_TRUE(sink_.WaitFor("status ID1  100 0", kE2eWait));
  EXPECT_EQ(1u, sink_.Count("status ID1  203 0"));
}

TEST_F(ConnectionE2eTest, UnknownModeReports101AndStillConnects) {
  AddSimRecord("ID1");
  EXPECT_EQ(1, proxy_->MsgConnect("ID1", 7));
  EXPECT_EQ((std::vector<std::string>{"status ID1  101 0"}), Notices("status"));
  CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");
  ASSERT_NE(nullptr, worker);
  EXPECT_EQ(kStateNone, worker->state());
  TickSeconds(worker, 3);
  EXPECT_EQ(0u, CountEvents("accept"));
  EXPECT_EQ(0, proxy_->IsMsgConnected("ID1"));
}

// ---- two IDs, one worker ----

TEST_F(ConnectionE2eTest, TwoIdsShareOneWorkerUntilTheLastDisconnects) {
  CMsgWorker* worker = LogInPlain("ID1");
  ASSERT_NE(nullptr, worker);
  AddSimRecord("ID2");
  ASSERT_EQ(1, proxy_->MsgConnect("ID2", 0));
  EXPECT_EQ(worker, proxy_->FindWorkerForTest("ID2"));
  EXPECT_TRUE(sink_.WaitFor("status ID2  100 0", kE2eWait));  // its own notice, at once
  EXPECT_EQ(1u, sink_.Count("status ID1  100 0"));
  EXPECT_EQ("(127.0.0.1 : " + std::to_string(simulator_->push_port()) + " : ID1,ID2 : TagOne)",
            worker->AddressText());
  EXPECT_EQ(1u, CountEvents("accept"));

  proxy_->MsgDisconnect("ID1");
  EXPECT_EQ(worker, proxy_->FindWorkerForTest("ID2"));
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID2"));
  ASSERT_TRUE(RoundTrip("ID2"));
  EXPECT_TRUE(Texts("C3{").empty());

  proxy_->MsgDisconnect("ID2");
  EXPECT_EQ(nullptr, proxy_->FindWorkerForTest("ID2"));
  EXPECT_EQ(nullptr, proxy_->FindWorkerForTest("ID1"));
  ASSERT_TRUE(WaitText("C3{" + kAccessKey + "}"));
  EXPECT_TRUE(WaitEvent("close"));
  EXPECT_EQ(1u, Texts("C3{").size());
}

// ---- other trade keys ----

TEST_F(ConnectionE2eTest, OtherTradeKeysAreSentOncePerHostCallOfTheSameUid) {
  ASSERT_NE(nullptr, ConnectUser("101"));
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 0", kE2eWait));
  proxy_->AddUser("ID1", "Trader2", "TradeKeySecret2", "PasswordSecret2", "101");
  proxy_->AddUser("ID1", "Trader3", "TradeKeySecret3", "PasswordSecret3", "101");
  proxy_->SendOtherTradeKey("ID1", "Trader2");
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Push OtherTradeKey OK ") == 2; }, kE2eWait));
  proxy_->SendOtherTradeKey("ID1", "Trader2");  // already sent: nothing
  ASSERT_TRUE(RoundTrip());
  EXPECT_EQ(1u, CountKeyLoginsOf("Trader1"));
  EXPECT_EQ(1u, CountKeyLoginsOf("Trader2"));
  EXPECT_EQ(1u, CountKeyLoginsOf("Trader3"));
  for (const auto& fields : KeyLogins()) {
    ASSERT_EQ(8u, fields.size());
    EXPECT_EQ("TagTwo", fields[7]);
  }
  EXPECT_EQ(3u, sink_.Count("status ID1  100 0"));  // the login and two accepted trade keys

  proxy_->SendOtherTradeKey("ID1", "Trader1");  // the first user's UID: every further one again
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Push OtherTradeKey OK ") == 4; }, kE2eWait));
  EXPECT_EQ(2u, CountKeyLoginsOf("Trader2"));
  EXPECT_EQ(2u, CountKeyLoginsOf("Trader3"));
}

// ---- secrets ----

// Lower-case copy, for comparisons without regard to case.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(ConnectionE2eTest, WholeLogFileOfManyFlowsHoldsNoSecret) {
  // Several flows in one front end: a version-101 login with its challenge and other trade
  // keys, a drop and a re-login, a refused login, silence up to the drop, keep-alives,
  // subscriptions, an order, a second ID, and the disconnects.
  // Each login of the first account is followed by the other trade key's, so the count of
  // accepted trade keys tells which logins are through.
  auto other_keys = [&](size_t count) {
    return WaitUntil([&] { return log_.Count("Push OtherTradeKey OK ") == count; }, kE2eWait);
  };
  CMsgWorker* worker = ConnectUser("101");
  ASSERT_NE(nullptr, worker);
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 0", kE2eWait));
  proxy_->AddUser("ID1", "Trader2", "TradeKeySecret2", "PasswordSecret2", "101");
  proxy_->SendOtherTradeKey("ID1", "Trader2");
  ASSERT_TRUE(other_keys(1));
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K1", 0));
  ASSERT_TRUE(sink_.WaitFor("records ID1 K1 1 3", kE2eWait));
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "I1", 1));
  Act(R"({"do": "drop"})");
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  Tick(worker);
  ASSERT_TRUE(other_keys(2));
  Act(R"({"do": "faults", "faults": {"refuse_login": 5}})");
  Act(R"({"do": "drop"})");
  ASSERT_TRUE(sink_.WaitCount("status ID1  201 0", 2, kE2eWait));
  Tick(worker);
  ASSERT_TRUE(sink_.WaitFor("status ID1  202 0", kE2eWait));
  Act(R"({"do": "faults", "faults": {"refuse_login": 0}})");
  ASSERT_TRUE(WaitUntil([&] { return CountEvents("close") == 3; }, kE2eWait));
  Tick(worker);
  ASSERT_TRUE(other_keys(3));
  AddSimRecord("ID2");
  ASSERT_EQ(1, proxy_->MsgConnect("ID2", 0));
  ASSERT_TRUE(RoundTrip("ID2"));
  for (int second = 1; second <= 121; ++second) Tick(worker);  // silence, a drop, a reconnect
  ASSERT_TRUE(sink_.WaitFor("status ID1,ID2  201 0", kE2eWait));
  ASSERT_TRUE(other_keys(4));
  EXPECT_EQ(3u, sink_.Count("status ID1,ID2  205 0"));
  proxy_->MsgDisconnect("ID2");
  proxy_->MsgDisconnect("ID1");
  ASSERT_TRUE(WaitText("C3{" + kAccessKey + "}"));
  proxy_->Fini();
  CPaxLog::Instance().Flush();

  // Every secret, and what the wire carried derived from them: the encrypted trade keys and
  // hashes of the key logins, the challenge phrases (read back from the replies) and the
  // replies' own encrypted phrases and hashes.
  std::vector<std::string> secrets = {kTestAccessKey,    "TradeKeySecret1", "TradeKeySecret2",
                                      "PasswordSecret1", "PasswordSecret2", kTestPassPhrase,
                                      kTestServerPrefix, kTestClientPrefix};
  for (const auto& fields : KeyLogins()) {
    ASSERT_EQ(8u, fields.size());
    secrets.push_back(fields[4]);
    secrets.push_back(fields[5]);
  }
  sim::CEngineCrypto crypto;
  const auto replies = Texts("CR{");
  ASSERT_GE(replies.size(), 2u);
  for (const std::string& reply : replies) {
    auto fields = sim::SplitFields(reply.substr(3, reply.size() - 4));
    ASSERT_EQ(4u, fields.size());
    auto seed = crypto.GenSeed(std::string(kTestClientPrefix) + "-" + fields[1]);
    ASSERT_TRUE(seed.has_value());
    auto phrase = crypto.Decrypt(*seed, fields[2]);
    ASSERT_TRUE(phrase.has_value());
    ASSERT_EQ(16u, phrase->size());
    secrets.push_back(*phrase);
    secrets.push_back(fields[2]);
    secrets.push_back(fields[3]);
  }

  // The file holds the whole run: a line of each flow.
  std::vector<std::string> flows = {"MsgWorker VerifyHash Succeeded!",
                                    "Push OtherTradeKey OK",
                                    "Push Socket Close",
                                    "Push LoginNew Fail, ErrorCode=SC_E_",
                                    "Push Socket NoAlive Warning",
                                    "Push Socket Alive Error",
                                    "Ref: +ID1|K1",
                                    "Pull Data: http://",
                                    "MsgDisconnect ID=ID1",
                                    "MsgZuvo Fini"};
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir_)) {
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::erase_if(flows,
                    [&](const std::string& flow) { return line.find(flow) != std::string::npos; });
      const std::string lower = Lower(line);
      for (const std::string& secret : secrets) {
        EXPECT_EQ(std::string::npos, lower.find(Lower(secret)))
            << "secret in " << entry.path() << ": " << line;
      }
    }
  }
  EXPECT_GE(files, 1u);
  EXPECT_EQ(std::vector<std::string>{}, flows) << "flows missing from the log file";
}

}  // namespace
}  // namespace msgproxy::test
