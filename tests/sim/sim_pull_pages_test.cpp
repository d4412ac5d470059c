// The simulator's pull pages, asked directly (CSimulator::Http): sessions per login context,
// pushes queued for the next poll, order answers, envelopes and the pull fault switches.
#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "support/test_support.h"
#include "transport/http/pull_envelope.h"
#include "transport/http/pull_request.h"
#include "transport/http/pull_result.h"
#include "transport/frame.h"

namespace msgproxy::test {
namespace {

// Hands built requests straight to the simulator's page handler, with no socket in between.
// HttpPull names its session by a CID in the query plus a cookie, while MsgPull puts an envelope
// in front of the frame. Connect logs in and collects the login result; tests then queue data
// through Act and fetch it with Poll. This key is the scenario's access key, the cookie and the
// login text at once, so the three agree.
const std::string kKey = "Q1:ab-cd:KEY1:Z";
// Builds the request envelopes and reads the replies. SetUp does not add it to the scenario, so it
// has to match the pass phrase the simulator already uses.
const std::string kPhrase = "01234567-89ab-cdef-0123-456789abcdef";
// Frames follow directly after this line, so its size is the offset of the first frame byte.
const std::string kOk = "<Result Code=\"0\"/>\r\n";

std::string Frame(std::string_view text) {
  std::vector<uint8_t> frame = TextFrame(text);
  // Copying by iterator range keeps zero bytes, which a C string conversion would cut at.
  return std::string(frame.begin(), frame.end());
}
std::string Order(std::string_view header, std::string_view raw) {
  std::vector<uint8_t> frame = BinaryFrame(header, raw);
  return std::string(frame.begin(), frame.end());
}
std::string Code(int code) { return "<Result Code=\"" + std::to_string(code) + "\"/>\r\n"; }

class SimPullPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nlohmann::json scenario = BaseScenario();
    scenario["access_key"] = kKey;
    simulator_ = StartSim(scenario);
  }

  // ---- HTTP pull ----
  sim::HttpAnswer HttpPull(const std::string& method, const std::string& page,
                           const std::string& cid, const std::string& body,
                           const std::string& cookie = kKey) {
    // The CID is encoded for the query because it may hold characters such as the ';' in "ab;cd".
    return simulator_->Http({method,
                             "/HttpPull/" + page + "?CID=" + EncodeUrlValue(cid),
                             {{"QEL-COOKIE", cookie}},
                             body});
  }
  // A logged-in session's CID.
  std::string Connect() {
    sim::HttpAnswer answer = HttpPull("POST", "conn.aspx", "ab;cd", Frame("C1{" + kKey + "}"));
    EXPECT_EQ(200, answer.status);
    std::string sid;
    std::string cid;
    // Only the first line, without its CR LF, goes to the parser.
    EXPECT_EQ(1, ParseConnectResult(answer.body.substr(0, answer.body.find("\r\n")), &sid, &cid))
        << answer.body;
    // The login result is not in the connect reply but waits for a poll. Fetching it here leaves
    // the queue empty, so tests can compare their next poll exactly.
    EXPECT_EQ(kOk + Frame("D100" + kKey), Poll(cid));
    return cid;
  }
  std::string Poll(const std::string& cid) { return HttpPull("GET", "getdata.aspx", cid, "").body; }

  // ---- message pull ----
  sim::HttpAnswer MsgPull(const std::string& page, const std::string& client_id,
                          const std::string& ctx_key, const std::string& frame) {
    std::string envelope;
    // A login passes an empty ctx_key because it has no context yet; a poll passes an empty frame,
    // so its body is the envelope alone.
    EXPECT_EQ(1, BuildRequestEnvelope("20240105-093000", client_id, ctx_key, kPhrase, &envelope));
    return simulator_->Http({"POST", "/MsgPull/" + page, {}, envelope + frame});
  }
  // The envelope of `answer` read as the module reads it; the rest after it in *rest.
  int32_t ReadEnvelope(const sim::HttpAnswer& answer, int32_t kind, HeadResult* head,
                       std::string* rest = nullptr) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(answer.body.data());
    const size_t end = FindCrLf(data, answer.body.size(), 3);
    // An end that is not below the body size means no CR LF was found, and then there is no rest.
    if (rest != nullptr) *rest = end < answer.body.size() ? answer.body.substr(end + 2) : "";
    return ParseHeadResultXML(answer.body.substr(0, end), kind, kPhrase, head);
  }

  std::unique_ptr<sim::CSimulator> simulator_;
};

TEST_F(SimPullPagesTest, AnHttpPullLoginGetsACidAndItsResultComesWithThePoll) {
  const std::string cid = Connect();
  EXPECT_EQ(kOk, Poll(cid));  // nothing more queued
  EXPECT_EQ(1u, simulator_->session_count());
}

TEST_F(SimPullPagesTest, HttpPullRequestsThatCannotBeServedAreRefusedByCode) {
  // A live session is needed so that the cmd.aspx request fails on its body alone, with code 6,
  // and not with code 2 for an unknown session.
  const std::string cid = Connect();
  EXPECT_EQ(Code(4), HttpPull("POST", "conn.aspx", "ab;cd", Frame("C1{x}"), "other").body);
  EXPECT_EQ(Code(3), HttpPull("POST", "conn.aspx", "zz", Frame("C1{x}")).body);
  EXPECT_EQ(Code(2), HttpPull("GET", "getdata.aspx", "P99;1", "").body);
  EXPECT_EQ(Code(6), HttpPull("POST", "cmd.aspx", cid, "no frame").body);
  // The value is a comma-separated list of pages. These refuse with code 1 although the session is
  // still good.
  Act(*simulator_, R"({"do": "faults", "faults": {"pull_refuse": "getdata.aspx,cmd.aspx"}})");
  EXPECT_EQ(Code(1), Poll(cid));
  EXPECT_EQ(Code(1), HttpPull("POST", "cmd.aspx", cid, Frame("C5{T}")).body);
  // ApplyCommand returns an empty text when it accepts a command. An empty list is accepted, while
  // the unknown page below is an error.
  EXPECT_EQ("", simulator_->ApplyCommand(
                    nlohmann::json::parse(R"({"do":"faults","faults":{"pull_refuse":""}})")));
  EXPECT_NE("", simulator_->ApplyCommand(
                    nlohmann::json::parse(R"({"do":"faults","faults":{"pull_refuse":"x.aspx"}})")));
}

TEST_F(SimPullPagesTest, SubscribedRecordsWaitForTheNextPoll) {
  const std::string cid = Connect();
  // The subscription comes before the tick, so that the two records have a session to be queued
  // for.
  EXPECT_EQ(kOk, HttpPull("POST", "cmd.aspx", cid, Frame("C4{+ID1|K1}")).body);
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1", "count": 2})");
  const std::string data = Poll(cid);
  ASSERT_EQ(0u, data.find(kOk));
  EXPECT_EQ(2u, simulator_->stats().records_pushed);
  EXPECT_NE(std::string::npos, data.find("02ID1     20240105"));
  // A poll takes the queued records with it, so the next one brings only the result line.
  EXPECT_EQ(kOk, Poll(cid));
}

TEST_F(SimPullPagesTest, AnOrderAnsweredAtOnceIsInItsReplyALaterAnswerComesWithAPoll) {
  const std::string cid = Connect();
  const std::string echo =
      HttpPull("POST", "cmd.aspx", cid,
               Order("MsgID=ID1;Token=5;API=Echo;BinLen=2;Timeout=9\r\n", "hi"))
          .body;
  ASSERT_EQ(0u, echo.find(kOk));
  EXPECT_EQ(kFrameBinary, static_cast<uint8_t>(echo[kOk.size()]));
  EXPECT_NE(std::string::npos, echo.find("Token=5;API=Echo"));
  // Slow has no answer ready yet, so the reply is the bare result line and the answer has to be
  // polled for.
  EXPECT_EQ(kOk, HttpPull("POST", "cmd.aspx", cid,
                          Order("MsgID=ID1;Token=6;API=Slow;BinLen=0;Timeout=9\r\n", ""))
                     .body);
  std::string later;
  ASSERT_TRUE(WaitUntil([&] {
    // Polls are joined because each one removes what it returns; looking only at the latest would
    // lose earlier parts.
    later += Poll(cid);
    return later.find("Token=6;API=Slow") != std::string::npos;
  }));
}

TEST_F(SimPullPagesTest, TheSplitFaultCutsAPollInsideItsLastFrameAndTheRestStartsTheNext) {
  const std::string cid = Connect();
  HttpPull("POST", "cmd.aspx", cid, Frame("C4{+ID1|K1}"));
  // Set before the tick, so that the fault is active when the first poll fetches the record.
  Act(*simulator_, R"({"do": "faults", "faults": {"pull_split_frame": true}})");
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1"})");
  const std::string first = Poll(cid).substr(kOk.size());
  const std::string second = Poll(cid).substr(kOk.size());
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(kFrameText, static_cast<uint8_t>(first[0]));
  EXPECT_EQ(std::string::npos, first.find('\x03'));  // no frame ends in the first
  // The end byte closing the second poll shows that the held-back rest was delivered and not
  // dropped.
  EXPECT_EQ(kFrameEnd, static_cast<uint8_t>(second.back()));
}

TEST_F(SimPullPagesTest, SlowAndCutRepliesAreMarkedForTheHttpServer) {
  const std::string cid = Connect();
  Act(*simulator_, R"({"do": "faults", "faults": {"pull_delay_ms": 250, "pull_cut_body": true}})");
  sim::HttpAnswer empty = HttpPull("GET", "getdata.aspx", cid, "");
  // The delay applies to an empty reply too, unlike the cut.
  EXPECT_EQ(250, empty.delay_ms);
  EXPECT_FALSE(empty.cut_body);  // only a reply with data is cut
  // Queues data for the session, so that the next poll has something to cut.
  Act(*simulator_, R"({"do": "alive"})");
  EXPECT_TRUE(HttpPull("GET", "getdata.aspx", cid, "").cut_body);
}

TEST_F(SimPullPagesTest, LogoutAndDropEndTheSession) {
  const std::string cid = Connect();
  EXPECT_EQ(kOk, HttpPull("POST", "logout.aspx", cid, Frame("C3{" + kKey + "}")).body);
  EXPECT_EQ(Code(2), Poll(cid));
  const std::string again = Connect();
  // A new login gets a new CID, so the old one cannot reach the new session.
  EXPECT_NE(cid, again);
  Act(*simulator_, R"({"do": "drop"})");
  EXPECT_EQ(Code(2), Poll(again));
  EXPECT_EQ(0u, simulator_->session_count());
}

TEST_F(SimPullPagesTest, AMessagePullLoginGetsAContextAndPollsWithItsClientId) {
  HeadResult head;
  sim::HttpAnswer answer = MsgPull("conn.aspx", "ab;cd", "", Frame("C1{" + kKey + "}"));
  ASSERT_EQ(1, ReadEnvelope(answer, kPullConnect, &head)) << answer.body;
  ASSERT_TRUE(head.has_ctx_key);
  // Copied out because head is filled again by the envelopes read below.
  const std::string client_id = head.client_id;
  const std::string ctx_key = head.ctx_key;
  std::string rest;
  answer = MsgPull("getdata.aspx", client_id, ctx_key, "");
  ASSERT_EQ(1, ReadEnvelope(answer, kPullGetData, &head, &rest));
  EXPECT_EQ(client_id, head.client_id);
  // The context key comes with the connect reply only; the client keeps it for its polls.
  EXPECT_FALSE(head.has_ctx_key);
  EXPECT_EQ(Frame("D100" + kKey), rest);

  nlohmann::json event = simulator_->recorder().WaitFor(
      [](const nlohmann::json& e) { return e["type"] == "envelope"; }, SimClient::kWait);
  // The first envelope recorded is the login's, with the client ID the test chose and no context
  // key.
  EXPECT_EQ("ab;cd", event["client_id"]);
  EXPECT_EQ("", event["ctx_key"]);
  EXPECT_EQ("/MsgPull/conn.aspx", simulator_->recorder().Events()[0].value("target", ""));

  // Another context's ClientID, an unknown CtxKey and an unreadable envelope are refused.
  EXPECT_EQ(0, ReadEnvelope(MsgPull("getdata.aspx", "C9.9", ctx_key, ""), kPullGetData, &head));
  EXPECT_EQ(0, ReadEnvelope(MsgPull("getdata.aspx", client_id, "X9", ""), kPullGetData, &head));
  EXPECT_EQ(0, ReadEnvelope(simulator_->Http({"POST", "/MsgPull/getdata.aspx", {}, "junk"}),
                            kPullGetData, &head));
}

TEST_F(SimPullPagesTest, MessagePullFaultsGiveNewClientIdsAndEnvelopesUnderAnotherKey) {
  HeadResult head;
  ASSERT_EQ(1, ReadEnvelope(MsgPull("conn.aspx", "ab;cd", "", Frame("C1{" + kKey + "}")),
                            kPullConnect, &head));
  const std::string ctx_key = head.ctx_key;
  std::string client_id = head.client_id;
  Act(*simulator_, R"({"do": "faults", "faults": {"new_client_id": true}})");
  // With this fault each reply names a new client ID, and the next poll has to use it. The context
  // key stays the same for all three rounds.
  for (int i = 0; i < 3; ++i) {
    const std::string before = client_id;
    ASSERT_EQ(1,
              ReadEnvelope(MsgPull("getdata.aspx", client_id, ctx_key, ""), kPullGetData, &head));
    EXPECT_NE(before, head.client_id);
    client_id = head.client_id;
  }
  Act(*simulator_, R"({"do": "faults", "faults": {"bad_envelope": true}})");
  EXPECT_EQ(0, ReadEnvelope(MsgPull("getdata.aspx", client_id, ctx_key, ""), kPullGetData, &head));
  // bad_envelope is switched off in the same command, so the 0 below is due to the refusal alone.
  Act(*simulator_, R"({"do": "faults", "faults": {"bad_envelope": false, "pull_refuse": "all"}})");
  EXPECT_EQ(0, ReadEnvelope(MsgPull("getdata.aspx", client_id, ctx_key, ""), kPullGetData, &head));
}

}  // namespace
}  // namespace msgproxy::test
