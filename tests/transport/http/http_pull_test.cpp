// CHttpPull against a scripted loopback server: its requests byte for byte, the replies it
// accepts and refuses, the stream carried from poll to poll, and its effect on the channel's
// state and its owner.
#include "transport/http/http_pull.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "runtime/clock.h"
#include "support/pull_fakes.h"
#include "support/test_support.h"

namespace msgproxy {
namespace {

using namespace std::chrono_literals;
using test::FakePullOwner;
using test::FrameLog;
using test::ScriptedPullServer;

// The tests script replies page by page, drive a channel through connect, polls and commands, then
// read back the requests the server recorded, the frames that reached the sink and the owner's
// count of closes. With the timer off, a poll runs on the test's own thread, so its effects can be
// checked as soon as it returns. Queued commands go out on the channel's request thread, and their
// tests wait on the server or on the close count instead. Replies are scripted before the call
// that needs them.
const std::string kKey = "Q1:ab-cd:AccessKeySecret42:Z";
const std::string kConn = "/HttpPull/conn.aspx";
const std::string kCmd = "/HttpPull/cmd.aspx";
const std::string kData = "/HttpPull/getdata.aspx";
const std::string kLogout = "/HttpPull/logout.aspx";
const std::string kOk = "<Result Code=\"0\"/>\r\n";

std::string Str(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
std::string Text(std::string_view text) { return Str(TextFrame(text)); }
std::string Binary(std::string_view header, std::string_view raw) {
  return Str(BinaryFrame(header, raw));
}
// What the frame sink receives: the bytes after the start marker, without the end byte (text)
// or from the checksum byte on (binary).
std::string TextPosted(std::string_view text) { return Text(text).substr(1, text.size() + 1); }
std::string ConnectOk(const std::string& cid, const std::string& sid = "S1") {
  return "<Result Code=\"0\" SID=\"" + sid + "\">" + cid + "</Result>\r\n";
}

// A proxy named in the environment could take the requests away from the loopback server.
void ClearProxyVariables() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
}

// The channel is given pointers to the owner, the sink and the clock, so it is declared after them
// and is destroyed first. TearDown also resets it before the server stops, so that it does not
// outlive its peer.
class HttpPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProxyVariables();
    ASSERT_TRUE(server_.Start());
    owner_.SetAccessKey(kKey);
    options_.clock = &clock_;
    options_.run_timer = false;  // the tests poll
    options_.timeout_ms = 5000;
    Make();
  }
  void TearDown() override {
    channel_.reset();
    server_.Stop();
  }
  // Builds a channel from the current options_, so a test that changes an option calls this again.
  // The server's records, the owner's counters and the logged frames carry over from the old
  // channel. A failed ASSERT here leaves only this helper, not the calling test.
  void Make() {
    // Destroyed before the new one is built; the assignment alone would build first and leave two
    // channels sharing the owner and the sink for a moment.
    channel_.reset();
    channel_ = std::make_unique<CHttpPull>(server_.HostText(), options_);
    ASSERT_EQ(1, channel_->Setup(&owner_, &frames_));
  }
  // Connects with the CID `cid`.
  void Connected(const std::string& cid = "P1;77") {
    server_.Script(kConn, {ConnectOk(cid)});
    ASSERT_EQ(1, channel_->Connect());
  }
  // One clock second on, then the poll; whether a getdata request went out.
  bool Poll() {
    // The result tells whether a request went out, not whether its reply was accepted: a refused
    // poll still gives true. The clock has to move because a second poll within the same clock
    // second is skipped.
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
  // Keeps the arrival order within one kind. The log is not cleared between channels or
  // connections, so the result covers the whole test.
  std::vector<std::string> Posted(int32_t kind) {
    std::vector<std::string> posted;
    for (const auto& [k, bytes] : frames_.Frames()) {
      if (k == kind) posted.push_back(bytes);
    }
    return posted;
  }

  ScriptedPullServer server_;
  FakePullOwner owner_;
  FrameLog frames_;
  ManualClock clock_{1766400000};
  PullChannelOptions options_;
  std::unique_ptr<CHttpPull> channel_;
};

TEST_F(HttpPullTest, ALoginRightAfterSetupIsNotUndoneByTheStartOfTheRequestThread) {
  for (int i = 0; i < 20; ++i) {
    Make();  // the request thread clears the logged-in flag as it starts: before Setup returns
    channel_->SetLoggedIn(1);
    std::this_thread::sleep_for(2ms);
    ASSERT_EQ(1, channel_->IsLoggedIn()) << i;
  }
}

TEST_F(HttpPullTest, ConnectPostsThePlainLoginWithTheAccessKeysCidAndTheCookie) {
  Connected("P1;77");
  EXPECT_EQ(1, channel_->IsConnected());
  EXPECT_EQ("P1;77", channel_->CurrentContext());
  EXPECT_EQ("S1", channel_->sid());
  httpd::HttpRequest request = Last(kConn);
  EXPECT_EQ("POST", request.method);
  // The CID comes from the key's second field, with the dash sent as a semicolon: Q1:ab-cd:...
  // gives ab;cd. The P1;77 of the reply serves the requests after this one.
  EXPECT_EQ(kConn + "?CID=ab;cd", request.target);
  EXPECT_EQ(kKey, request.Header("QEL-COOKIE"));
  EXPECT_EQ(Text("C1{" + kKey + "}"), request.body);
}

TEST_F(HttpPullTest, LoginPostsTheKeyLoginToTheConnectPage) {
  server_.Script(kConn, {ConnectOk("P2;1")});
  ASSERT_EQ(1, channel_->Login("100;Tag;Trader1;" + kKey));
  httpd::HttpRequest request = Last(kConn);
  EXPECT_EQ(kConn + "?CID=ab;cd", request.target);
  EXPECT_EQ(Text("CL{100;Tag;Trader1;" + kKey + "}"), request.body);
  EXPECT_EQ("P2;1", channel_->CurrentContext());
}

TEST_F(HttpPullTest, RefusedConnectRepliesLeaveTheChannelUnconnectedAndWithoutACid) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // The escaped ampersand in the URL row reads as P1&x=1, which would add a parameter of its own
  // after ?CID=. The HTTP 500 row has a body that is accepted with status 200, so the status alone
  // refuses it.
  const Case kCases[] = {
      {"code 1", "<Result Code=\"1\" SID=\"S\">P1</Result>\r\n", 200},
      {"no SID", "<Result Code=\"0\">P1</Result>\r\n", 200},
      {"no CID", "<Result Code=\"0\" SID=\"S\"/>\r\n", 200},
      {"a CID that would change the URL", "<Result Code=\"0\" SID=\"S\">P1&amp;x=1</Result>\r\n",
       200},
      {"not XML", "Result OK\r\n", 200},
      {"a result line too long to read",
       "<Result Code=\"0\" SID=\"S\">" + std::string(2000, 'c') + "</Result>\r\n", 200},
      {"HTTP 500", ConnectOk("P1"), 500},
      {"an empty reply", "", 200},
  };
  for (const Case& c : kCases) {
    // A fresh channel per row, so an empty context means that this reply set nothing, not that an
    // earlier one was cleared.
    Make();
    httpd::HttpResponse answer;
    answer.status = c.status;
    answer.body = c.body;
    server_.Script(kConn, std::vector<httpd::HttpResponse>{answer});
    EXPECT_EQ(0, channel_->Connect()) << c.name;
    EXPECT_EQ(0, channel_->IsConnected()) << c.name;
    EXPECT_EQ("", channel_->CurrentContext()) << c.name;
    EXPECT_EQ(0, owner_.closes.load()) << c.name;  // the worker's connect step handles it
  }
}

TEST_F(HttpPullTest, APollGetsTheFramesAfterTheResultLine) {
  Connected();
  server_.Script(kData, {kOk + Text("D2104001") + Text("02ID1 rest")});
  ASSERT_TRUE(Poll());
  httpd::HttpRequest request = Last(kData);
  EXPECT_EQ("GET", request.method);
  EXPECT_EQ(kData + "?CID=P1;77", request.target);
  EXPECT_EQ(kKey, request.Header("QEL-COOKIE"));
  EXPECT_EQ("", request.body);
  EXPECT_EQ((std::vector<std::string>{TextPosted("D2104001"), TextPosted("02ID1 rest")}),
            Posted(kKindText));
  EXPECT_EQ(1, channel_->IsConnected());
  EXPECT_EQ(0, owner_.closes.load());
}

TEST_F(HttpPullTest, AFrameSplitAcrossTwoPollsIsDeliveredOnceAfterTheSecond) {
  Connected();
  const std::string order = Binary("MsgID=ID1;Token=7;API=Q;BinLen=3\r\n", "abc");
  const std::string text = Text("02ID1 a record");
  // The binary frame is cut after 3 bytes and the text frame after 5. Each reply has its own
  // result line, which must come off before the bytes join the stream, or it would land inside a
  // frame.
  server_.Script(kData, {kOk + order.substr(0, 3), kOk + order.substr(3) + text.substr(0, 5),
                         kOk + text.substr(5), kOk});
  ASSERT_TRUE(Poll());
  EXPECT_EQ(0u, frames_.Count());
  EXPECT_EQ(3u, channel_->StreamFill());
  ASSERT_TRUE(Poll());
  ASSERT_EQ(1u, frames_.Count());
  ASSERT_TRUE(Poll());
  ASSERT_TRUE(Poll());
  // The five bytes before the checksum byte and the one end byte are dropped: start at 5, length
  // size - 5 - 1.
  EXPECT_EQ((std::vector<std::string>{order.substr(5, order.size() - 6)}), Posted(kKindBinary));
  EXPECT_EQ((std::vector<std::string>{TextPosted("02ID1 a record")}), Posted(kKindText));
  EXPECT_EQ(0u, channel_->StreamFill());
}

TEST_F(HttpPullTest, ARefusedPollEmptiesTheStreamAndEndsTheConnection) {
  Connected();
  const std::string text = Text("02ID1 a record");
  server_.Script(kData, {kOk + text.substr(0, 6), "<Result Code=\"2\"/>\r\n"});
  ASSERT_TRUE(Poll());
  EXPECT_EQ(6u, channel_->StreamFill());
  // True although the reply is refused, since the request did go out. Code 2 then drops the 6 held
  // bytes, so the half frame cannot run into bytes of a later connection.
  ASSERT_TRUE(Poll());
  EXPECT_EQ(0u, channel_->StreamFill());
  EXPECT_EQ(0, channel_->IsConnected());
  EXPECT_EQ(1, owner_.closes.load());
  EXPECT_FALSE(Poll());  // not connected: no more polls
}

TEST_F(HttpPullTest, PollsThatFailEndTheConnectionAndTellTheOwner) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // The 500 and 404 rows carry a good result line, so the status alone fails them. The row that is
  // not XML has a whole frame behind its first line, which must not be delivered.
  const Case kCases[] = {
      {"no CR LF", "<Result Code=\"0\"/>", 200},
      {"an empty reply", "", 200},
      {"not XML", "OK\r\n" + Text("D2104001"), 200},
      {"HTTP 500", kOk, 500},
      {"HTTP 404", kOk, 404},
  };
  for (const Case& c : kCases) {
    Make();
    // The counter belongs to the owner, which Make does not replace; without the reset the second
    // row would read 2.
    owner_.closes = 0;
    Connected();
    httpd::HttpResponse answer;
    answer.status = c.status;
    answer.body = c.body;
    server_.Script(kData, std::vector<httpd::HttpResponse>{answer});
    ASSERT_TRUE(Poll()) << c.name;
    EXPECT_EQ(0, channel_->IsConnected()) << c.name;
    EXPECT_EQ(1, owner_.closes.load()) << c.name;
    EXPECT_EQ(0u, frames_.Count()) << c.name;
  }
}

TEST_F(HttpPullTest, CommandRepliesAreJudgedByTheirFirstLineAndHandOnlyOrderAnswers) {
  Connected();
  // One reply per SendCR, in order. A command reply without CR LF passes, where a poll reply
  // without it ends the connection. The text frame in the second reply is dropped, while a binary
  // order answer on this page is handed on.
  server_.Script(kCmd, {"no line at all", kOk + Text("D100" + kKey), "<Result Code=\"1\"/>\r\n"});
  ASSERT_EQ(1, channel_->SendCR("101;t;e;h"));  // accepted without a test
  ASSERT_EQ(1, channel_->SendCR("101;t;e;h"));  // the text frame is not handed on
  EXPECT_EQ(0u, frames_.Count());
  EXPECT_EQ(1, channel_->IsConnected());
  EXPECT_EQ(0, channel_->SendCR("101;t;e;h"));  // refused
  EXPECT_EQ(0, channel_->IsConnected());
  EXPECT_EQ(1, owner_.closes.load());
  httpd::HttpRequest request = Last(kCmd);
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ(kCmd + "?CID=P1;77", request.target);
  EXPECT_EQ(Text("CR{101;t;e;h}"), request.body);
}

TEST_F(HttpPullTest, QueuedCommandsGoOnTheRequestThreadWithTheCidOfTheirMoment) {
  Connected("P1;77");
  // The 300 ms keep the request thread busy with C4, so that C5 and C7 are still queued when the
  // reconnect replaces the CID.
  httpd::HttpResponse slow;
  slow.body = kOk;
  slow.delay = 300ms;
  httpd::HttpResponse ok;
  ok.body = kOk;
  server_.Script(kCmd, std::vector<httpd::HttpResponse>{slow, ok});
  ASSERT_EQ(1, channel_->SendC4("+ID1|K1"));
  ASSERT_TRUE(server_.WaitForRequests(kCmd, 1));  // the first is in flight
  ASSERT_EQ(1, channel_->SendC5("TagOne"));
  ASSERT_EQ(1, channel_->SendC7("-ID1"));
  Connected("P2;88");  // the CID changes while the two wait
  ASSERT_TRUE(server_.WaitForRequests(kCmd, 3));
  std::vector<httpd::HttpRequest> requests = server_.Requests(kCmd);
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ(Text("C4{+ID1|K1}"), requests[0].body);
  EXPECT_EQ(Text("C5{TagOne}"), requests[1].body);
  EXPECT_EQ(Text("C7{-ID1}"), requests[2].body);
  // The CID is fixed when the command is queued. Taken at sending time, the last two would go out
  // under P2;88.
  for (const auto& request : requests) EXPECT_EQ(kCmd + "?CID=P1;77", request.target);
  EXPECT_EQ(0, owner_.closes.load());
}

TEST_F(HttpPullTest, ACommandOfAnEarlierConnectionThatFailsLeavesTheNewOneAlone) {
  Connected("P1;77");
  httpd::HttpResponse slow_error;
  slow_error.status = 500;
  slow_error.delay = 300ms;
  server_.Script(kCmd, std::vector<httpd::HttpResponse>{slow_error});
  ASSERT_EQ(1, channel_->SendC4("+ID1|K1"));
  ASSERT_TRUE(server_.WaitForRequests(kCmd, 1));
  Connected("P2;88");  // a reconnect while the command of P1 is in flight
  ASSERT_TRUE(test::WaitUntil([&] { return server_.Requests(kCmd).size() == 1; }));
  // That nothing happens cannot be waited for, so the test sleeps past the 300 ms delay. The late
  // 500 belongs to P1;77 and must neither end P2;88 nor reach the owner.
  std::this_thread::sleep_for(400ms);  // the command has failed by now
  EXPECT_EQ(1, channel_->IsConnected());
  EXPECT_EQ(0, owner_.closes.load());
  // A command of the new connection that fails ends it as before.
  ASSERT_EQ(1, channel_->SendC5("Tag"));
  ASSERT_TRUE(test::WaitUntil([&] { return owner_.closes.load() == 1; }));
  EXPECT_EQ(0, channel_->IsConnected());
}

TEST_F(HttpPullTest, AFailedQueuedCommandEndsTheConnectionAndTellsTheOwner) {
  Connected();
  httpd::HttpResponse error;
  error.status = 500;
  server_.Script(kCmd, std::vector<httpd::HttpResponse>{error});
  ASSERT_EQ(1, channel_->SendC4("+ID1|K1"));  // queued: 1 at once
  ASSERT_TRUE(test::WaitUntil([&] { return owner_.closes.load() == 1; }));
  // Read without a wait: the channel must be unconnected by the time it tells the owner.
  EXPECT_EQ(0, channel_->IsConnected());
}

TEST_F(HttpPullTest, ATooLongCommandTextIsRefusedWithoutARequest) {
  Connected();
  // With the four added below the text is kMaxCommandText - 3 + 4, one over the limit even before
  // the C4 wrapping. The refusal is made at the call and leaves the connection up, unlike a
  // refused reply.
  const std::string text(CPullChannel::kMaxCommandText - 3, 'x');  // "C4{" ... "}" too long
  EXPECT_EQ(0, channel_->SendC4(text + "xxxx"));
  EXPECT_EQ(0, channel_->SendCR(std::string(CPullChannel::kMaxCommandText + 1, 'x')));
  EXPECT_TRUE(server_.Requests(kCmd).empty());
  EXPECT_EQ(1, channel_->IsConnected());
}

TEST_F(HttpPullTest, LogoutEmptiesTheCidAndTheNextConnectUsesTheAccessKeysCidAgain) {
  Connected("P1;77");
  channel_->SetLoggedIn(1);
  server_.Script(kLogout, {"<Result Code=\"9\"/>\r\n"});  // whatever the result
  // Code 9 gives the result 0, yet the CID, the connected flag and the logged-in flag are cleared
  // all the same, so 0 does not mean that the channel is still connected.
  EXPECT_EQ(0, channel_->Logout(kKey));
  EXPECT_EQ(kLogout + "?CID=P1;77", Last(kLogout).target);
  EXPECT_EQ(Text("C3{" + kKey + "}"), Last(kLogout).body);
  EXPECT_EQ("", channel_->CurrentContext());
  EXPECT_EQ(0, channel_->IsConnected());
  EXPECT_EQ(0, channel_->IsLoggedIn());
  server_.Script(kConn, {ConnectOk("P3;1")});
  ASSERT_EQ(1, channel_->Connect());
  EXPECT_EQ(kConn + "?CID=ab;cd", Last(kConn).target);
}

TEST_F(HttpPullTest, TwoPollsAreNeverLessThanOneClockSecondApart) {
  Connected();
  server_.Script(kData, {kOk});
  // OnTimer is called directly, since Poll would move the clock. The first call polls at once;
  // three calls in one clock second make 1 request, and one second on there are 2.
  channel_->OnTimer();
  EXPECT_EQ(1u, server_.Requests(kData).size());
  channel_->OnTimer();  // the timer fires again within the same second
  channel_->OnTimer();
  EXPECT_EQ(1u, server_.Requests(kData).size());
  clock_.Advance(1);
  channel_->OnTimer();
  EXPECT_EQ(2u, server_.Requests(kData).size());
}

TEST_F(HttpPullTest, NoPollWhileTheWorkersFramesHaveNoRoom) {
  Connected();
  server_.Script(kData, {kOk, kOk});
  // With no room a poll is skipped before its request goes out, so nothing is fetched that the
  // sink could not take. The clock moves in both calls, so pacing is not what holds them back.
  frames_.SetRoom(false);
  EXPECT_FALSE(Poll());
  EXPECT_FALSE(Poll());
  EXPECT_EQ(1, channel_->IsConnected());  // the server keeps what it has
  frames_.SetRoom(true);
  EXPECT_TRUE(Poll());
}

TEST_F(HttpPullTest, ThePollThreadPollsOncePerClockSecondHoweverOftenItRuns) {
  options_.run_timer = true;
  options_.period_ms = 10;  // a hundred ticks a second
  Make();
  // Scripted before the connect, because the poll thread may ask as soon as the channel is
  // connected.
  server_.Script(kData, {kOk});
  Connected();
  ASSERT_TRUE(server_.WaitForRequests(kData, 1));
  std::this_thread::sleep_for(200ms);  // twenty ticks within one clock second
  EXPECT_EQ(1u, server_.Requests(kData).size());
  clock_.Advance(1);
  ASSERT_TRUE(server_.WaitForRequests(kData, 2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(2u, server_.Requests(kData).size());
  channel_->StopPolling();
  clock_.Advance(5);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(2u, server_.Requests(kData).size());
}

TEST_F(HttpPullTest, StopPollingEndsAPollInFlightAtOnceAndTellsNobody) {
  options_.run_timer = true;
  options_.period_ms = 10;
  // Set far above the 30 s delay, so that a request timeout cannot be what ends the poll.
  options_.timeout_ms = 60000;
  Make();
  httpd::HttpResponse slow;
  slow.body = kOk;
  slow.delay = 30s;
  server_.Script(kData, std::vector<httpd::HttpResponse>{slow});
  Connected();
  ASSERT_TRUE(server_.WaitForRequests(kData, 1));
  const auto start = std::chrono::steady_clock::now();
  channel_->StopPolling();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // not the 5 s stop wait
  EXPECT_EQ(0, channel_->IsConnected());
  // The stop is the caller's own act, so the connection ends without the close that a failed poll
  // reports.
  EXPECT_EQ(0, owner_.closes.load());
}

TEST_F(HttpPullTest, ShutdownEndsASynchronousRequestInFlight) {
  httpd::HttpResponse slow;
  slow.body = ConnectOk("P1");
  slow.delay = 30s;
  server_.Script(kConn, std::vector<httpd::HttpResponse>{slow});
  std::atomic<int32_t> result{-1};
  std::thread caller([&] { result = channel_->Connect(); });
  ASSERT_TRUE(server_.WaitForRequests(kConn, 1));
  const auto start = std::chrono::steady_clock::now();
  channel_->Shutdown();
  caller.join();
  // Below both the 5000 ms request timeout and the 30 s delay, so neither of them can have ended
  // the request this early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(0, result.load());
  EXPECT_EQ(0, channel_->Connect());  // later calls fail without a request
  EXPECT_EQ(1u, server_.Requests(kConn).size());
}

TEST_F(HttpPullTest, AnOrderGoesAsABinaryFrameAndItsAnswerComesBackFromTheReply) {
  Connected();
  const std::string line = "MsgID=ID1;Token=7;API=Q;BinLen=3;Timeout=30\r\n";
  const std::string answer = Binary("MsgID=ID1;Token=7;API=Q;BinLen=2;ErrCode=0\r\n", "ok");
  httpd::HttpResponse answered;
  answered.body = kOk + answer;
  httpd::HttpResponse error;
  error.status = 500;
  server_.Script(kCmd, std::vector<httpd::HttpResponse>{answered, error});
  ASSERT_EQ(1, channel_->SendOrder(line, reinterpret_cast<const uint8_t*>("abc"), 3));
  EXPECT_EQ(Binary(line, "abc"), Last(kCmd).body);
  EXPECT_EQ(kCmd + "?CID=P1;77", Last(kCmd).target);
  EXPECT_EQ((std::vector<std::string>{answer.substr(5, answer.size() - 6)}), Posted(kKindBinary));

  EXPECT_EQ(0, channel_->SendOrder(line, reinterpret_cast<const uint8_t*>("abc"), 3));
  EXPECT_EQ(0, channel_->IsConnected());
  EXPECT_EQ(1, owner_.closes.load());
}

// A binary frame that can never fit the stream buffer would hold every later frame: the poll
// that brings it fails, the connection ends, and the next connect starts with an empty buffer.
TEST_F(HttpPullTest, ABinaryFrameThatCanNeverFitEndsTheConnection) {
  test::LogCapture log;
  Connected();
  // L counts the header line, the raw bytes and one byte more: 11 + 70000 + 1 = 70012, over the
  // 65536 bytes of the buffer.
  const std::string huge = Binary("MsgID=ID1\r\n", std::string(70000, 'r'));
  server_.Script(kData, {kOk + Text("02ID1 before") + huge, kOk + Text("02ID1 later")});
  ASSERT_TRUE(Poll());
  EXPECT_EQ(1u, log.Count("HttpPull Frame Error: a binary frame of L=70012 cannot fit the "
                          "65536-byte stream buffer, connection ended"));
  EXPECT_EQ((std::vector<std::string>{TextPosted("02ID1 before")}), Posted(kKindText));
  EXPECT_EQ(0, channel_->IsConnected());
  EXPECT_EQ(1, owner_.closes.load());
  EXPECT_EQ(0u, channel_->StreamFill());
  // Same channel, no Make: leftover bytes of the huge frame in the buffer would spoil the frame
  // that comes next.
  Connected();
  ASSERT_TRUE(Poll());
  EXPECT_EQ((std::vector<std::string>{TextPosted("02ID1 before"), TextPosted("02ID1 later")}),
            Posted(kKindText));
}

TEST_F(HttpPullTest, BytesOfTheAccessKeyThatWouldBreakTheUrlArePercentEncoded) {
  // An unescaped & would start another parameter, and # would cut the target short as a fragment.
  // Space becomes %20, & %26, = %3D and # %23, while the semicolon in the other tests' CIDs goes
  // as it is.
  owner_.SetAccessKey("Q1:a b&c=d#e:Secret:Z");
  server_.Script(kConn, {ConnectOk("P1")});
  ASSERT_EQ(1, channel_->Connect());
  EXPECT_EQ(kConn + "?CID=a%20b%26c%3Dd%23e", Last(kConn).target);
}

}  // namespace
}  // namespace msgproxy
