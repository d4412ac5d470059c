// The login handshake over a real loopback push connection: plain and key logins, the
// server's challenge and its results.
#include <gtest/gtest.h>

#include <cctype>

#include "crypto/encrypt_engine.h"
#include "crypto/text_codecs.h"
#include "support/worker_fixture.h"

namespace msgproxy::test {
namespace {

// One time text feeds the seeds and hashes of both directions and the SR101 results. It has no
// hyphen, unlike the time the client puts in its own login, which reads "20251222-104000".
constexpr const char* kServerTime = "20251222104000";
constexpr const char* kPhrase = "ChallengePhraseSecret";

// Cuts three characters in front and one behind: "CL{ab}" has 6, so substr(3, 2) gives "ab". The
// "CR{" replies go through it too, since their prefix is equally long. The text must hold at least
// the prefix, as substr throws when it starts past the end.
std::string Inner(const std::string& text) {  // "CL{...}" -> "..."
  return text.substr(3, text.size() - 4);
}

// Plays the server side of the two-step key login. A test gets the client's first message from
// KeyLogin, answers with Challenge, checks the "CR{" reply with ExpectValidReply and ends the
// handshake with an "SR101;" result.
class WorkerLoginTest : public WorkerFixture {
 protected:
  // The server's challenge for login version 101, computed as a server does.
  std::string Challenge(bool upper_case_hash = false, bool corrupt = false) {
    CEncryptEngine engine;
    EXPECT_EQ(0, engine.AcquireContext());
    std::string seed, encrypted, hash;
    // The seed is the server's prefix, a hyphen and the time. ExpectValidReply builds its seed in
    // the same form but with the client's prefix, so the two must not be swapped.
    EXPECT_EQ(0, engine.GenSeed(std::string(kTestServerPrefix) + "-" + kServerTime, &seed));
    EXPECT_EQ(0, engine.EncryptMessage(seed, kPhrase, &encrypted));
    // The hash covers version, time and encrypted phrase joined by commas, although the message
    // itself joins its fields with semicolons.
    EXPECT_EQ(0, engine.HashMessage(std::string("101,") + kServerTime + "," + encrypted, &hash));
    if (upper_case_hash) {
      // The inner cast is needed because toupper is undefined for negative char values other than
      // EOF.
      for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (corrupt) hash[0] = hash[0] == 'A' ? 'B' : 'A';
    return std::string("SC101;") + kServerTime + ";" + encrypted + ";" + hash;
  }

  // Checks the client's challenge reply: "101;time;encrypted phrase;hash".
  void ExpectValidReply(const std::string& reply) {
    std::vector<std::string> fields = SplitText(reply, ';');
    // A failed ASSERT leaves only this helper and the calling test goes on. It still protects the
    // indexing of fields 0 to 3 below.
    ASSERT_EQ(4u, fields.size()) << reply;
    EXPECT_EQ("101", fields[0]);
    EXPECT_EQ(kServerTime, fields[1]);
    CEncryptEngine engine;
    ASSERT_EQ(0, engine.AcquireContext());
    std::string seed, phrase, hash;
    ASSERT_EQ(0, engine.GenSeed(std::string(kTestClientPrefix) + "-" + kServerTime, &seed));
    ASSERT_EQ(0, engine.DecryptData(seed, fields[2], &phrase));
    EXPECT_EQ(kPhrase, phrase);
    // Hashes the fields as they were received, so the last check shows that the reply's hash
    // belongs to its own time and encrypted phrase. The phrase has already been decrypted and
    // compared by then.
    ASSERT_EQ(0, engine.HashMessage("101," + fields[1] + "," + fields[2], &hash));
    EXPECT_EQ(hash, fields[3]);
  }

  // Connects a worker whose first user logs in with `version`; returns the key login text.
  std::string KeyLogin(CMsgWorker** worker, const std::string& version,
                       std::unique_ptr<FramePeer>* peer) {
    AddRecord("ID1");
    EXPECT_EQ(
        1, proxy_->MsgConnect("ID1", 0, "Trader1", "TradeKeySecret1", "PasswordSecret1", version));
    *worker = proxy_->FindWorkerForTest("ID1");
    *peer = TickAndAccept(*worker);
    // Both a missing connection and a missing "CL{" message give an empty string, which is why
    // callers check for it before they use the peer. The peer belongs to the caller.
    if (!*peer) return "";
    auto login = (*peer)->WaitFor("CL{");
    return login ? Inner(*login) : "";
  }
};

TEST_F(WorkerLoginTest, PlainLoginReportsLoggedInAndSendsTheClientTag) {
  CMsgWorker* worker = Connect("ID1");
  ASSERT_NE(nullptr, worker);
  auto peer = TickAndAccept(worker);
  ASSERT_TRUE(peer);
  EXPECT_EQ(std::string("C1{") + kTestAccessKey + "}", peer->WaitFor("C1{").value_or(""));
  // The plain login result is a code directly followed by the access key, with no separator. Code
  // 100 logs in; the client then sends its tag and the status is reported.
  peer->SendText(std::string("D100") + kTestAccessKey);
  EXPECT_EQ("C5{TagOne}", peer->WaitFor("C5{").value_or(""));
  EXPECT_TRUE(sink_.WaitFor("status ID1  100 0"));
  EXPECT_EQ(1, proxy_->IsMsgConnected("ID1"));
  EXPECT_TRUE(log_.Contains("Push Login OK (127.0.0.1 : "));
}

TEST_F(WorkerLoginTest, ServerDropReportsDisconnectedOnceThenReloginReportsDetailOne) {
  CMsgWorker* worker = Connect("ID1");
  auto peer = LoginPlain(worker);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 0"));
  peer->peer().Close();
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0"));
  Advance(1);
  auto again = TickAndAccept(worker);  // the next tick reconnects
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->WaitFor("C1{"));
  again->SendText(std::string("D100") + kTestAccessKey);
  // The last number tells the logins apart: 0 for the first one and 1 for this login after a drop.
  EXPECT_TRUE(sink_.WaitFor("status ID1  100 1"));
  // Counted only after the second login, so a repeated disconnect report during the reconnect
  // would show up here.
  EXPECT_EQ(1u, sink_.Count("status ID1  201 0"));
}

TEST_F(WorkerLoginTest, KeyLoginStartsWithItsVersion) {
  // An empty version and the unknown "7" both fall back to 100, while "200" is kept. For "7" the
  // login therefore starts "100;TagOne;Trader1;".
  const struct {
    const char* version;
    const char* expected_start;
  } cases[] = {{"", "100;"}, {"100", "100;"}, {"7", "100;"}, {"200", "200;"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    CMsgWorker* worker = nullptr;
    std::unique_ptr<FramePeer> peer;
    std::string login = KeyLogin(&worker, c.version, &peer);
    EXPECT_EQ(std::string(c.expected_start) + "TagOne;Trader1;" + kTestAccessKey, login);
    // Each pass uses ID1 again, so it is disconnected and its record removed before KeyLogin adds
    // the record anew.
    proxy_->MsgDisconnect("ID1");
    proxy_->RemoveConnectInfo("ID1");
  }
}

TEST_F(WorkerLoginTest, Version101LoginCarriesTheCredentialBlockAndAnswersTheChallenge) {
  CMsgWorker* worker = nullptr;
  std::unique_ptr<FramePeer> peer;
  std::string login = KeyLogin(&worker, "101", &peer);
  // The eight fields are version, first tag, user, access key, encrypted trade key, credential
  // hash, time and second tag. The server needs the time in field 6 to check fields 4 and 5.
  std::vector<std::string> fields = SplitText(login, ';');
  ASSERT_EQ(8u, fields.size()) << login;
  EXPECT_EQ("101", fields[0]);
  EXPECT_EQ("TagOne", fields[1]);
  EXPECT_EQ("Trader1", fields[2]);
  EXPECT_EQ(kTestAccessKey, fields[3]);
  EXPECT_EQ(28u, fields[5].size());
  EXPECT_EQ("20251222-104000", fields[6]);
  EXPECT_EQ("TagTwo", fields[7]);
  {
    // The server's view: the trade key decrypts with the seed of time and pass phrase, the hash
    // is that of the second credential and the time.
    CEncryptEngine engine;
    ASSERT_EQ(0, engine.AcquireContext());
    std::string seed, trade_key, hash;
    // The time, hyphen included, runs straight into the pass phrase; a separator here would give
    // another seed and the trade key would not decrypt.
    ASSERT_EQ(0, engine.GenSeed(fields[6] + kTestPassPhrase, &seed));
    ASSERT_EQ(0, engine.DecryptData(seed, fields[4], &trade_key));
    EXPECT_EQ("TradeKeySecret1", trade_key);
    ASSERT_EQ(0, engine.HashMessage("PasswordSecret1" + fields[6], &hash));
    EXPECT_EQ(hash, fields[5]);
  }
  peer->SendText(Challenge());
  auto reply = peer->WaitFor("CR{");
  ASSERT_TRUE(reply);
  ExpectValidReply(Inner(*reply));
  // The valid reply alone does not complete the login. The tag and the logged-in status are
  // expected after this result with code 0.
  peer->SendText(std::string("SR101;") + kServerTime + ";0");
  EXPECT_EQ("C5{TagOne}", peer->WaitFor("C5{").value_or(""));
  EXPECT_TRUE(sink_.WaitFor("status ID1  100 0"));
  EXPECT_EQ(1, worker->IsReady());
}

TEST_F(WorkerLoginTest, ChallengeHashIsComparedWithoutRegardToCase) {
  CMsgWorker* worker = nullptr;
  std::unique_ptr<FramePeer> peer;
  ASSERT_FALSE(KeyLogin(&worker, "101", &peer).empty());
  // Only the hash changes case, after it was computed. The encrypted phrase stays as it was, so
  // the client can still decrypt it and return a valid reply.
  peer->SendText(Challenge(/*upper_case_hash=*/true));
  auto reply = peer->WaitFor("CR{");
  ASSERT_TRUE(reply);
  ExpectValidReply(Inner(*reply));
}

TEST_F(WorkerLoginTest, WrongChallengeHashFailsTheLoginAndClosesTheTransport) {
  CMsgWorker* worker = nullptr;
  std::unique_ptr<FramePeer> peer;
  ASSERT_FALSE(KeyLogin(&worker, "101", &peer).empty());
  peer->SendText(Challenge(false, /*corrupt=*/true));
  EXPECT_TRUE(sink_.WaitFor("status ID1  202 0"));
  EXPECT_TRUE(peer->peer().WaitClosed());
  EXPECT_TRUE(log_.Contains("MsgWorker VerifyHash FAILE! "));
  EXPECT_TRUE(log_.Contains("Push Socket LoginNewChallenge Hash Error! "));
}

TEST_F(WorkerLoginTest, ChallengeFailuresReportLoginFailed) {
  // The first text has three fields where a challenge has four. The second has four but names
  // version 100 in answer to a 101 login. A null log_line means that no log text is checked.
  const struct {
    const char* text;
    const char* log_line;
  } cases[] = {
      {"SC101;x;y", "Push Socket get wrong LoginNewChallenge! "},
      {"SC100;a;b;c", nullptr},  // another version
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The sink keeps its lines, so without this the 202 of the pass before would satisfy the wait
    // below.
    sink_.Clear();
    CMsgWorker* worker = nullptr;
    std::unique_ptr<FramePeer> peer;
    ASSERT_FALSE(KeyLogin(&worker, "101", &peer).empty());
    peer->SendText(c.text);
    EXPECT_TRUE(sink_.WaitFor("status ID1  202 0"));
    if (c.log_line) {
      EXPECT_TRUE(log_.Contains(c.log_line));
    }
    proxy_->MsgDisconnect("ID1");
    proxy_->RemoveConnectInfo("ID1");
  }
}

// The result is sent right after the first login message, with no challenge between. Codes 1 to 5
// and 99 fail the login with a named error, -1 changes nothing, and 6 logs in just as 0 does.
TEST_F(WorkerLoginTest, LoginResultCodesOfTheSecondStep) {
  const struct {
    const char* code;
    const char* status;  // expected status line, or "" for none
    const char* error;   // expected "ErrorCode=" text, or ""
  } cases[] = {
      {"1", "status ID1  202 0", "SC_E_QELKEY"},
      {"2", "status ID1  202 0", "SC_E_VERSION"},
      {"3", "status ID1  202 0", "SC_E_ALIVE"},
      {"4", "status ID1  202 0", "SC_E_NOOBJ"},
      {"5", "status ID1  202 0", "SC_E_TRADEKEY"},
      {"99", "status ID1  202 0", "SC_E_UNKNOWN"},
      {"-1", "", ""},
      {"6", "status ID1  100 0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    sink_.Clear();
    CMsgWorker* worker = nullptr;
    std::unique_ptr<FramePeer> peer;
    ASSERT_FALSE(KeyLogin(&worker, "101", &peer).empty());
    peer->SendText(std::string("SR101;") + kServerTime + ";" + c.code);
    if (*c.status) {
      EXPECT_TRUE(sink_.WaitFor(c.status));
    } else {
      ASSERT_TRUE(Barrier(*peer));  // handled, and the connection stays up
      EXPECT_EQ(0u, sink_.CountPrefix("status"));
    }
    if (*c.error) {
      // The log is not cleared between passes, but each failing code has its own error name, so a
      // line from an earlier pass cannot match.
      EXPECT_TRUE(log_.Contains(std::string("Push LoginNew Fail, ErrorCode=") + c.error));
    }
    proxy_->MsgDisconnect("ID1");
    proxy_->RemoveConnectInfo("ID1");
  }
}

TEST_F(WorkerLoginTest, RefusedLoginIsRetriedEachSecond) {
  CMsgWorker* worker = Connect("ID1");
  auto peer = TickAndAccept(worker);
  ASSERT_TRUE(peer && peer->WaitFor("C1{"));
  // Same form as the accepting D100 result, but code 101 refuses the login: the status is 202 and
  // the client closes the connection.
  peer->SendText(std::string("D101") + kTestAccessKey);
  EXPECT_TRUE(sink_.WaitFor("status ID1  202 0"));
  EXPECT_TRUE(peer->peer().WaitClosed());
  EXPECT_TRUE(ConnectsAgainAfterOneSecond(worker));
}

TEST_F(WorkerLoginTest, LoginResultForAnotherKeyIsIgnored) {
  CMsgWorker* worker = Connect("ID1");
  auto peer = TickAndAccept(worker);
  ASSERT_TRUE(peer && peer->WaitFor("C1{"));
  std::string other = kTestAccessKey;
  // Changes nothing but the case of the key, so the test also shows that keys are compared
  // case-sensitively. It needs a test key with at least one lower-case letter.
  for (char& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  peer->SendText("D100" + other);
  // Makes sure the result has been handled; without it the zero count below could pass simply
  // because the message was still on its way.
  ASSERT_TRUE(Barrier(*peer));
  EXPECT_EQ(0u, sink_.CountPrefix("status"));
  EXPECT_EQ(0, worker->IsReady());
}

TEST_F(WorkerLoginTest, OtherTradeKeysAreSentOncePerHostCallOfAFurtherUser) {
  AddRecord("ID1");
  ASSERT_EQ(1,
            proxy_->MsgConnect("ID1", 0, "Trader1", "TradeKeySecret1", "PasswordSecret1", "101"));
  proxy_->AddUser("ID1", "Trader2", "TradeKeySecret2", "PasswordSecret2", "101");
  // UIDs are compared without regard to case, so the first entry for Trader2 stays and this call
  // adds no further login.
  proxy_->AddUser("ID1", "trader2", "Other", "Other", "101");  // same UID: ignored
  proxy_->AddUser("ID1", "Trader3", "TradeKeySecret3", "PasswordSecret3", "101");
  CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");
  auto peer = TickAndAccept(worker);
  ASSERT_TRUE(peer && peer->WaitFor("CL{101;TagOne;Trader1;"));
  peer->SendText(Challenge());
  ASSERT_TRUE(peer->WaitFor("CR{"));
  peer->SendText(std::string("SR101;") + kServerTime + ";0");
  // After the login: the further users' key logins, in list order.
  EXPECT_TRUE(peer->WaitFor("CL{101;TagOne;Trader2;"));
  EXPECT_TRUE(peer->WaitFor("CL{101;TagOne;Trader3;"));
  proxy_->SendOtherTradeKey("ID1", "Trader2");  // already sent with the login
  EXPECT_TRUE(peer->Quiet(std::chrono::milliseconds(200)));
  // Passing the first user's UID sends the logins of the other users again, Trader2 and Trader3,
  // not that of Trader1.
  proxy_->SendOtherTradeKey("ID1", "Trader1");  // the first user's UID always resends
  EXPECT_TRUE(peer->WaitFor("CL{101;TagOne;Trader2;"));
  EXPECT_TRUE(peer->WaitFor("CL{101;TagOne;Trader3;"));
}

TEST_F(WorkerLoginTest, MissingSharedSettingFailsTheVersion101LoginWithOneNamedLine) {
  WorkerOptions options;
  options.run_timer = false;
  // Every setting but the pass phrase gets a value, so the load can fail for that one name only,
  // and the log check below looks for it.
  options.load_settings = [](SharedSettings* settings, std::string* error) {
    return LoadSharedSettings(
        [](const char* name) -> const char* {
          if (std::string(name) == "MSGPROXY_PASS_PHRASE") return nullptr;
          return "Pfx1234";
        },
        settings, error);
  };
  // Hides the real environment, so a variable set on the test machine cannot change the outcome.
  options.getenv = [](const char*) -> const char* { return nullptr; };
  proxy_->SetWorkerOptions(options);
  AddRecord("ID1");
  ASSERT_EQ(1,
            proxy_->MsgConnect("ID1", 0, "Trader1", "TradeKeySecret1", "PasswordSecret1", "101"));
  CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");
  auto peer = TickAndAccept(worker);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->peer().WaitClosed());  // nothing sent; the connection is closed
  EXPECT_TRUE(log_.Contains("MSGPROXY_PASS_PHRASE"));
  EXPECT_TRUE(log_.Contains("Push Socket GetLoginAccessKey Fail "));
}

}  // namespace
}  // namespace msgproxy::test
