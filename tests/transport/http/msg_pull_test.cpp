// CMsgPull against a scripted loopback server: the request envelope before every frame, the
// response envelopes it accepts and refuses, and the connection context (ClientID and CtxKey)
// they carry.
#include "transport/http/msg_pull.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "runtime/clock.h"
#include "support/pull_fakes.h"
#include "support/test_support.h"
#include "tools/sim/engine_crypto.h"
#include "tools/sim/pull_envelopes.h"

namespace msgproxy {
namespace {

using test::FakePullOwner;
using test::FrameLog;
using test::ScriptedPullServer;

// The tests check what one exchange leaves for the next: a reply's ClientID and CtxKey go into
// later requests, so they read both the channel's context and the requests the server recorded.
// The fixture builds replies and opens requests with the same pass phrase that the owner hands the
// channel, and the two must stay equal for either side to read the other. Polls run on the calling
// thread because the timer is off, while SendC4 only queues its command; delayed and held replies
// show how a late answer meets a newer state.
const std::string kKey = "Q1:ab-cd:AccessKeySecret42:Z";
const std::string kPhrase = "a1b2c3d4-e5f6-4711-8a9b-0c1d2e3f4a5b";
const std::string kTime = "20251222-104000";
const std::string kConn = "/MsgPull/conn.aspx";
const std::string kCmd = "/MsgPull/cmd.aspx";
const std::string kData = "/MsgPull/getdata.aspx";
const std::string kLogout = "/MsgPull/logout.aspx";

std::string Str(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
std::string Text(std::string_view text) { return Str(TextFrame(text)); }
// Skips the one start byte and keeps the text and the single byte after it, the form in which a
// text frame reaches the sink.
std::string TextPosted(std::string_view text) { return Text(text).substr(1, text.size() + 1); }

// The channel is declared last and reset before the server stops, as it works with pointers to the
// members above it.
class MsgPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    ASSERT_TRUE(server_.Start());
    owner_.SetAccessKey(kKey);
    owner_.SetPassPhrase(kPhrase);
    owner_.SetTimeText(kTime);
    options_.clock = &clock_;
    options_.run_timer = false;
    options_.timeout_ms = 5000;
    channel_ = std::make_unique<CMsgPull>(server_.HostText(), options_);
    ASSERT_EQ(1, channel_->Setup(&owner_, &frames_));
  }
  void TearDown() override {
    channel_.reset();
    server_.Stop();
  }

  // A response envelope as the server writes it; `ctx_key` null leaves the CtxKey out.
  std::string Envelope(const std::string& client_id, const std::string* ctx_key = nullptr,
                       int err_code = 0, bool garble = false) {
    // A nonzero err_code or a set garble makes a reply that the channel refuses; garble puts the
    // data under another key.
    return sim::ResponseEnvelope(kTime, err_code, client_id, ctx_key, kPhrase, crypto_, garble);
  }
  std::string ConnectOk(const std::string& client_id, const std::string& ctx_key) {
    return Envelope(client_id, &ctx_key);
  }
  void Connected(const std::string& client_id = "C1", const std::string& ctx_key = "K1") {
    server_.Script(kConn, {ConnectOk(client_id, ctx_key)});
    ASSERT_EQ(1, channel_->Connect());
  }
  bool Poll() {
    // Counts requests, so true says nothing about whether the reply was accepted.
    const size_t before = server_.Requests(kData).size();
    clock_.Advance(1);
    channel_->OnTimer();
    return server_.Requests(kData).size() > before;
  }
  httpd::HttpRequest Last(const std::string& path) {
    std::vector<httpd::HttpRequest> requests = server_.Requests(path);
    EXPECT_FALSE(requests.empty()) << path;
    return requests.empty() ? httpd::HttpRequest() : requests.back();
  }
  // The request envelope at the start of `body`.
  sim::RequestEnvelope Read(const std::string& body) {
    sim::RequestEnvelope envelope;
    std::string error;
    // The envelope's length is its size within the body, so a frame, if there is one, starts at
    // that offset. On failure the test goes on with whatever was read, and the error text is in
    // the report.
    EXPECT_TRUE(sim::ReadRequestEnvelope(body, kPhrase, crypto_, &envelope, &error)) << error;
    return envelope;
  }

  ScriptedPullServer server_;
  FakePullOwner owner_;
  FrameLog frames_;
  ManualClock clock_{1766400000};
  PullChannelOptions options_;
  sim::CEngineCrypto crypto_;
  std::unique_ptr<CMsgPull> channel_;
};

TEST_F(MsgPullTest, ConnectPostsTheEnvelopeAndThenTheLoginFrameWithoutQueryOrCookie) {
  Connected("C1", "K1");
  httpd::HttpRequest request = Last(kConn);
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ(kConn, request.target);
  EXPECT_FALSE(request.HasHeader("QEL-COOKIE"));
  sim::RequestEnvelope envelope = Read(request.body);
  EXPECT_EQ(kTime, envelope.time);
  EXPECT_EQ("ab;cd", envelope.client_id);  // the connect CID of the access key
  EXPECT_EQ("", envelope.ctx_key);         // none before the first accepted connect
  // Guards the index below: a body that ends with the envelope would have no byte there.
  ASSERT_LT(envelope.length, request.body.size());
  EXPECT_EQ(kFrameText, static_cast<uint8_t>(request.body[envelope.length]));
  EXPECT_EQ(Text("C1{" + kKey + "}"), request.body.substr(envelope.length));
  // The phrase is shared by both sides and must not travel in the clear.
  EXPECT_EQ(std::string::npos, request.body.find(kPhrase));
  EXPECT_EQ("C1", channel_->CurrentContext());
  EXPECT_EQ("K1", channel_->ctx_key());
  EXPECT_EQ(1, channel_->IsConnected());
}

TEST_F(MsgPullTest, APollIsAPostOfTheEnvelopeAloneAndGetsTheFramesAfterTheReplysEnvelope) {
  Connected("C1", "K1");
  server_.Script(kData, {Envelope("C1") + Text("D2104001") + Text("02ID1 rest")});
  ASSERT_TRUE(Poll());
  httpd::HttpRequest request = Last(kData);
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ(kData, request.target);
  sim::RequestEnvelope envelope = Read(request.body);
  EXPECT_EQ(request.body.size(), envelope.length);  // no frame after it
  EXPECT_EQ("</Request>\r\n", request.body.substr(request.body.size() - 12));
  EXPECT_EQ("C1", envelope.client_id);
  EXPECT_EQ("K1", envelope.ctx_key);
  std::vector<std::pair<int32_t, std::string>> got = frames_.Frames();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(TextPosted("D2104001"), got[0].second);
  EXPECT_EQ(TextPosted("02ID1 rest"), got[1].second);
}

TEST_F(MsgPullTest, ARefusedPollLeavesTheStreamAsItWas) {
  Connected();
  const std::string text = Text("02ID1 a record");
  // The first reply leaves 6 bytes of a frame in the stream. The second has ErrCode 1 and no frame
  // bytes, so the fill can change only if the refusal clears it.
  server_.Script(kData, {Envelope("C1") + text.substr(0, 6), Envelope("C1", nullptr, 1)});
  ASSERT_TRUE(Poll());
  EXPECT_EQ(6u, channel_->StreamFill());
  ASSERT_TRUE(Poll());
  EXPECT_EQ(6u, channel_->StreamFill());  // kept, unlike the HTTP pull's
  EXPECT_EQ(0, channel_->IsConnected());
  EXPECT_EQ(1, owner_.closes.load());
}

TEST_F(MsgPullTest, RepliesAreJudgedByTheirEnvelopes) {
  Connected();
  const std::string key = "K2";
  struct Case {
    const char* name;
    std::string reply;
    int32_t result;
  };
  // The envelope is tested from three CR LF pairs on: the row with two passes in spite of its
  // ErrCode 1, and the row that is not XML has three and fails.
  const Case kCases[] = {
      {"ClientID only", Envelope("C1"), 1},
      {"ClientID and CtxKey", Envelope("C1", &key), 1},
      {"two CR LF pairs only: no test", "<Response ErrCode='1'>\r\n<Data/>\r\n", 1},
      {"ErrCode 1", Envelope("C1", nullptr, 1), 0},
      {"data under another key", Envelope("C1", nullptr, 0, true), 0},
      {"not XML", "<<<\r\n>>>\r\n!!!\r\n", 0},
  };
  for (const Case& c : kCases) {
    owner_.closes = 0;
    // A refused row ends the connection, so each row starts from a new one with K1.
    Connected();
    server_.Script(kCmd, {c.reply});
    EXPECT_EQ(c.result, channel_->SendCR("101;t;e;h")) << c.name;
    EXPECT_EQ(c.result, channel_->IsConnected()) << c.name;
    EXPECT_EQ(1 - c.result, owner_.closes.load()) << c.name;
    EXPECT_EQ("K1", channel_->ctx_key()) << c.name;  // only connect replies set it
  }
  sim::RequestEnvelope envelope = Read(Last(kCmd).body);
  EXPECT_EQ(Text("CR{101;t;e;h}"), Last(kCmd).body.substr(envelope.length));
}

TEST_F(MsgPullTest, AConnectReplyWithoutCtxKeyIsRefusedYetItsClientIdIsTaken) {
  Connected("C1", "K1");
  // The ClientID is taken although the missing CtxKey refuses the reply, so the unconnected
  // channel is left with a context from two replies, C9 and K1.
  server_.Script(kConn, {Envelope("C9")});
  EXPECT_EQ(0, channel_->Connect());
  EXPECT_EQ(0, channel_->IsConnected());
  EXPECT_EQ("C9", channel_->CurrentContext());
  EXPECT_EQ("K1", channel_->ctx_key());
}

TEST_F(MsgPullTest, ARefusedReplyNeverEmptiesTheContext) {
  Connected("C1", "K1");
  server_.Script(kData, {Envelope("C1", nullptr, 3)});
  ASSERT_TRUE(Poll());
  // A refusal costs the connection but not the context, which a logout empties of its ClientID.
  EXPECT_EQ("C1", channel_->CurrentContext());
  EXPECT_EQ("K1", channel_->ctx_key());
}

TEST_F(MsgPullTest, TheReplyOfARequestOfAnEarlierConnectionLeavesTheContextAlone) {
  Connected("C1", "K1");
  httpd::HttpResponse slow;
  // The late reply names C1; taken over, it would put the old ClientID beside K5, a pair from two
  // different connections.
  slow.body = Envelope("C1");
  slow.delay = std::chrono::milliseconds(300);
  server_.Script(kCmd, std::vector<httpd::HttpResponse>{slow});
  ASSERT_EQ(1, channel_->SendC4("+ID1|K1"));
  ASSERT_TRUE(server_.WaitForRequests(kCmd, 1));
  Connected("C5", "K5");  // a reconnect while the command of the first connection is in flight
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // its reply has come by now
  EXPECT_EQ("C5", channel_->CurrentContext());
  EXPECT_EQ("K5", channel_->ctx_key());
  EXPECT_EQ(1, channel_->IsConnected());
}

// A poll or a queued command sent before the logout and answered after it carries the ClientID
// of the connection the logout ended; it must not bring that context back.
TEST_F(MsgPullTest, AReplyHeldAcrossALogoutLeavesTheContextEmpty) {
  // Its frame shows when the command's reply has been read.
  const std::string answer = Str(BinaryFrame("MsgID=ID1;Token=7;API=Q;BinLen=2\r\n", "ok"));
  for (const std::string& page : {kData, kCmd}) {
    SCOPED_TRACE(page);
    Connected("C1", "K1");
    // A stream as the body lets the test choose the moment of the reply, where a fixed delay could
    // only race with the logout.
    auto held = std::make_shared<httpd::CHttpStream>();
    httpd::HttpResponse reply;
    reply.stream = held;
    server_.Script(page, std::vector<httpd::HttpResponse>{reply});
    const size_t frames = frames_.Count();
    std::thread poller;
    if (page == kData) {
      // OnTimer returns only after the reply, so the poll needs a thread of its own; SendC4 queues
      // and returns.
      poller = std::thread([this] { Poll(); });
    } else {
      ASSERT_EQ(1, channel_->SendC4("+ID1|K1"));
    }
    // The logout must not start before the server holds the request; otherwise the request might
    // go out after it, and the case would not arise.
    ASSERT_TRUE(held->WaitAttached(std::chrono::seconds(5)));
    server_.Script(kLogout, {Envelope("C1")});
    // Logout has to finish while the other reply is still held, so it must not wait for the
    // request in flight.
    EXPECT_EQ(1, channel_->Logout(kKey));
    ASSERT_EQ("", channel_->CurrentContext());
    // Only now does the server answer, with the old ClientID.
    held->Write(Envelope("C1") + (page == kCmd ? answer : std::string()));
    held->Finish();
    // The join shows that the poll's reply was handled; for the command, one more frame than
    // before does. Without this wait the checks below could run too early and pass for nothing.
    if (poller.joinable()) {
      poller.join();
    } else {
      ASSERT_TRUE(frames_.WaitCount(frames + 1));
    }
    EXPECT_EQ("", channel_->CurrentContext());
    EXPECT_EQ(0, channel_->IsConnected());
    EXPECT_EQ(0, owner_.closes.load());  // the late reply is no news either
  }
}

TEST_F(MsgPullTest, ANewClientIdOnEveryReplyGoesIntoTheNextRequest) {
  Connected("C1", "K1");
  // Each reply feeds the request after it: C1 from the connect goes into the first poll, C2 into
  // the second, C3 into the third, and C4 is left in the context.
  server_.Script(kData, {Envelope("C2"), Envelope("C3"), Envelope("C4")});
  ASSERT_TRUE(Poll());
  ASSERT_TRUE(Poll());
  ASSERT_TRUE(Poll());
  std::vector<httpd::HttpRequest> polls = server_.Requests(kData);
  ASSERT_EQ(3u, polls.size());
  EXPECT_EQ("C1", Read(polls[0].body).client_id);
  EXPECT_EQ("C2", Read(polls[1].body).client_id);
  EXPECT_EQ("C3", Read(polls[2].body).client_id);
  EXPECT_EQ("C4", channel_->CurrentContext());
}

TEST_F(MsgPullTest, AReconnectCarriesTheOldCtxKeyUntilItsReplyReplacesIt) {
  Connected("C1", "K1");
  Connected("C5", "K5");
  std::vector<httpd::HttpRequest> connects = server_.Requests(kConn);
  ASSERT_EQ(2u, connects.size());
  // A connect names the access key's CID and not the current C1, yet it still sends the CtxKey on
  // hand.
  EXPECT_EQ("ab;cd", Read(connects[1].body).client_id);
  EXPECT_EQ("K1", Read(connects[1].body).ctx_key);
  EXPECT_EQ("K5", channel_->ctx_key());
}

TEST_F(MsgPullTest, WithoutThePassPhraseNothingIsSentAndTheFailureIsLogged) {
  test::LogCapture log;
  owner_.SetPassPhrase("");
  // A good reply is ready, so the 0 can come only from the channel giving up before it sends.
  server_.Script(kConn, {ConnectOk("C1", "K1")});
  EXPECT_EQ(0, channel_->Connect());
  EXPECT_TRUE(server_.Requests(kConn).empty());
  EXPECT_TRUE(log.Contains("CMsgPull GenSeed Fail"));
}

TEST_F(MsgPullTest, RequestsWithinOneSecondCarryTheSameTimeAndTheSameData) {
  Connected();
  server_.Script(kData, {Envelope("C1")});
  ASSERT_TRUE(Poll());
  // Poll moves clock_ by a second each time, yet the bodies match byte for byte: the time comes
  // from the owner, and nothing random goes into the data. A new time text is enough to change the
  // body.
  ASSERT_TRUE(Poll());  // the owner's time text has not moved
  std::vector<httpd::HttpRequest> polls = server_.Requests(kData);
  ASSERT_EQ(2u, polls.size());
  EXPECT_EQ(polls[0].body, polls[1].body);
  owner_.SetTimeText("20251222-104001");
  ASSERT_TRUE(Poll());
  EXPECT_NE(polls[0].body, Last(kData).body);
}

TEST_F(MsgPullTest, AnOrderFollowsTheEnvelopeAndItsAnswerComesBackAfterTheReplysEnvelope) {
  Connected();
  const std::string line = "MsgID=ID1;Token=7;API=Q;BinLen=3;Timeout=30\r\n";
  const std::string answer = Str(BinaryFrame("MsgID=ID1;Token=7;API=Q;BinLen=2\r\n", "ok"));
  server_.Script(kCmd, {Envelope("C1") + answer});
  ASSERT_EQ(1, channel_->SendOrder(line, reinterpret_cast<const uint8_t*>("abc"), 3));
  const std::string body = Last(kCmd).body;
  EXPECT_EQ(Str(BinaryFrame(line, "abc")), body.substr(Read(body).length));
  std::vector<std::pair<int32_t, std::string>> got = frames_.Frames();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(kKindBinary, got[0].first);
  // Five bytes in front and the one end byte are dropped, hence the length size - 6.
  EXPECT_EQ(answer.substr(5, answer.size() - 6), got[0].second);
}

TEST_F(MsgPullTest, LogoutEmptiesTheClientIdWhateverItsResult) {
  Connected("C1", "K1");
  server_.Script(kLogout, {Envelope("C1", nullptr, 1)});
  // ErrCode 1 makes the result 0, but the ClientID and the connection are gone as after an
  // accepted logout. The CtxKey stays.
  EXPECT_EQ(0, channel_->Logout(kKey));
  EXPECT_EQ("", channel_->CurrentContext());
  EXPECT_EQ("K1", channel_->ctx_key());
  EXPECT_EQ(0, channel_->IsConnected());
}

}  // namespace
}  // namespace msgproxy
