// The simulator's pages of HTTP over the module's own socket: the connect page streams the
// session's frames after its result line, the command page feeds one frame to the session of
// its CID, and the fault switches and the recording apply as on the push port.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>

#include "sim_test_util.h"
#include "support/loopback_peer.h"
#include "support/test_support.h"
#include "support/wire_frame.h"
#include "transport/frame.h"

namespace msgproxy::test {
namespace {

// Speaks to the simulator's HTTP port as a streaming client: one POST opens the stream that
// carries the session's frames, and further POSTs on connections of their own bring commands to
// that session. StreamClient reads head, result line and frames from the front of one buffer, so
// its methods have to be called in the order in which these parts arrive. OpenLoggedIn does so and
// takes from the result line the CID that PostCommand needs to reach the session. The fixture
// starts a new simulator for each test with a four-part access key, which the logins must repeat
// exactly.
std::string FrameText(const std::string& text) {
  std::vector<uint8_t> frame = TextFrame(text);
  return std::string(frame.begin(), frame.end());
}

// The length is taken from the string's size, so a body may hold any bytes, including the zeros a
// binary frame can contain.
std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: keep-alive\r\n\r\n" + body;
}

// One connect request as the module's HTTP socket makes it, and its streamed answer.
class StreamClient {
 public:
  explicit StreamClient(uint16_t port) : client_(port) {}
  // The default CID goes with the "CID-7" part of the access key, written with a semicolon in
  // place of the dash. Another value, such as "OTHER", is answered with 403.
  bool Open(const std::string& login, const std::string& cid = "CID;7") {
    return client_.connected() &&
           client_.Send(Post("/hpsvrmsg/conn.aspx?CID=" + cid, FrameText(login)));
  }
  // The next response head (through its empty line), or nothing.
  std::optional<std::string> Head() {
    for (;;) {
      // Collected before the search, because an earlier read may have brought in more than was
      // asked for.
      body_ += client_.Take();
      const size_t end = body_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = body_.substr(0, end + 4);
        // What follows the empty line stays in the buffer, so a second call can return the next
        // head, as after a 100 response.
        body_.erase(0, end + 4);
        return head;
      }
      // Waits for one more line and looks again, so a head is put together over several rounds; a
      // read that fails ends the search.
      if (!client_.ReadUntil("\n")) return std::nullopt;
    }
  }
  // The first body line, without its CR LF.
  std::optional<std::string> ResultLine() {
    // Head may have left the whole line in the buffer already, and waiting for more input first
    // could then block.
    while (body_.find("\r\n") == std::string::npos) {
      if (!client_.ReadUntil("\r\n")) return std::nullopt;
      body_ += client_.Take();
    }
    const size_t end = body_.find("\r\n");
    std::string line = body_.substr(0, end);
    // Removes the line with its CR LF, so that the buffer goes on with the first frame.
    body_.erase(0, end + 2);
    return line;
  }
  // The next frame of the body that starts with `prefix` (others are skipped).
  std::optional<WireFrame> WaitText(const std::string& prefix) {
    for (;;) {
      // Frames from an earlier scan come first. Those that do not match are dropped for good, so a
      // test has to ask for frames in the order they arrive.
      while (!frames_.empty()) {
        WireFrame frame = frames_.front();
        frames_.pop_front();
        if (frame.text.rfind(prefix, 0) == 0) return frame;
      }
      // Reads only when the buffer is empty, since bytes left by Head or ResultLine may already
      // hold a whole frame.
      if (body_.empty() && !client_.ReadUntil(std::string(1, kFrameEnd))) return std::nullopt;
      body_ += client_.Take();
      std::vector<uint8_t> bytes(body_.begin(), body_.end());
      FrameCollector collector(&frames_);
      const size_t left =
          ScanFrames(bytes.data(), bytes.size(), ScanPolicy::kPushSocket, collector).fill;
      // The scan moves an unfinished frame to the front of its input and returns its length. Just
      // that part is kept, to be completed by the next read.
      body_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(left));
      // No whole frame yet, so wait for another end byte before scanning again.
      if (frames_.empty() && !client_.ReadUntil(std::string(1, kFrameEnd))) return std::nullopt;
    }
  }
  bool WaitEnd() { return client_.ReadToEnd(); }
  void Close() { client_.Close(); }

 private:
  LoopbackClient client_;
  std::string body_;
  std::deque<WireFrame> frames_;
};

// One command post; the status of its answer (0 when none came).
int PostCommand(uint16_t port, const std::string& cid, const std::string& frame) {
  LoopbackClient client(port);
  if (!client.connected() || !client.Send(Post("/hpsvrmsg/cmd.aspx?CID=" + cid, frame))) return 0;
  // The status line is enough; the rest of the answer is not read.
  if (!client.ReadUntil("\r\n")) return 0;
  const std::string line = client.received();
  // In "HTTP/1.0 404 ..." the first space is at 8, so the three characters from 9 give 404.
  return std::atoi(line.substr(line.find(' ') + 1, 3).c_str());
}

class SimHttpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nlohmann::json scenario = BaseScenario();
    // Replaces the scenario's own key, so "C1{KEY1}" is no longer the right login in these tests.
    scenario["access_key"] = "Q:CID-7:KEY1:D";
    simulator_ = StartSim(scenario);
  }
  uint16_t port() const { return simulator_->http_port(); }
  void Faults(const std::string& patch) {
    Act(*simulator_, R"({"do": "faults", "faults": )" + patch + "}");
  }
  // Opens the stream with the plain login; its command CID once the login is confirmed.
  std::string OpenLoggedIn(StreamClient& stream) {
    // Non-fatal checks, because a fatal one needs a void function. The steps below therefore have
    // to cope with an empty result.
    EXPECT_TRUE(stream.Open("C1{Q:CID-7:KEY1:D}"));
    auto head = stream.Head();
    EXPECT_TRUE(head.has_value());
    auto line = stream.ResultLine();
    EXPECT_TRUE(line.has_value());
    auto d1 = stream.WaitText("D1");
    EXPECT_TRUE(d1.has_value());
    EXPECT_EQ("D100Q:CID-7:KEY1:D", d1 ? d1->text : "");
    std::string text = line.value_or("");
    // In "<Result>S1-..." the first '>' is at 7, so the CID starts at 8 and ends before the next
    // '<'. An empty line gives an empty CID, as npos + 1 wraps to 0.
    const size_t open = text.find('>') + 1;
    return text.substr(open, text.find('<', open) - open);
  }

  std::unique_ptr<sim::CSimulator> simulator_;
};

TEST_F(SimHttpSocketTest, TheConnectPageStreamsTheSessionAfterItsResultLine) {
  StreamClient stream(port());
  ASSERT_TRUE(stream.Open("C1{Q:CID-7:KEY1:D}"));
  auto head = stream.Head();
  ASSERT_TRUE(head.has_value());
  // With a start position of 0, rfind looks only at the beginning, which makes this a prefix
  // check.
  EXPECT_EQ(0u, head->rfind("HTTP/1.0 200 OK\r\n", 0)) << *head;
  auto line = stream.ResultLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(0u, line->rfind("<Result>S1-", 0)) << *line;
  ASSERT_TRUE(stream.WaitText("D100").has_value());
  // Alives reach the stream as they reach a push connection.
  Act(*simulator_, R"({"do": "alive"})");
  EXPECT_TRUE(stream.WaitText("D2").has_value());
  // The stream was accepted before this call, so the wait has to match events that are already
  // recorded.
  auto accept = simulator_->recorder().WaitFor(
      [](const nlohmann::json& e) { return e["type"] == "accept"; }, SimClient::kWait);
  EXPECT_EQ(0u, accept.value("peer", "").rfind("127.0.0.1:", 0)) << accept.dump();
}

TEST_F(SimHttpSocketTest, CommandsAreHandledInTheSessionOfTheirCid) {
  StreamClient stream(port());
  const std::string cid = OpenLoggedIn(stream);
  ASSERT_FALSE(cid.empty());
  EXPECT_EQ(200, PostCommand(port(), cid, FrameText("C4{+ID1|K1}")));
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1"})");
  auto tick = stream.WaitText("02");
  ASSERT_TRUE(tick.has_value());
  EXPECT_EQ(0u, tick->text.find("02ID1     20240105"));
  // An order posted as a binary frame is answered in the stream.
  std::vector<uint8_t> order = BinaryFrame("MsgID=ID1;Token=3;API=Echo;BinLen=0;Timeout=5\r\n", "");
  // Built from the iterators, so that zero bytes in the binary frame do not end the string early.
  EXPECT_EQ(200, PostCommand(port(), cid, std::string(order.begin(), order.end())));
  EXPECT_TRUE(WaitUntil([&] { return simulator_->stats().orders_answered == 1; }));
  // Everything is recorded under the session's connection number.
  auto text = simulator_->recorder().WaitFor(
      [](const nlohmann::json& e) { return e.value("text", "") == "C4{+ID1|K1}"; },
      SimClient::kWait);
  // The command came over a connection of its own but is recorded under number 1, that of the
  // stream.
  EXPECT_EQ(1, text.value("conn", 0));
  // A CID that belongs to no session is answered with 404.
  EXPECT_EQ(404, PostCommand(port(), "S99-00000000", FrameText("C4{+ID1|K1}")));
}

TEST_F(SimHttpSocketTest, AWrongConnectCidIsRefused) {
  StreamClient stream(port());
  // The login is the right one and just the CID in the address differs, so the 403 is due to that
  // alone.
  ASSERT_TRUE(stream.Open("C1{Q:CID-7:KEY1:D}", "OTHER"));
  auto head = stream.Head();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(0u, head->find("HTTP/1.0 403")) << *head;
  EXPECT_EQ(0u, simulator_->session_count());
}

TEST_F(SimHttpSocketTest, FaultSwitchesOfTheHttpPages) {
  {
    SCOPED_TRACE("a 100 response before the 200");
    // The blocks share one simulator, so each one switches its fault off again at its end.
    Faults(R"({"interim_continue": true})");
    StreamClient stream(port());
    ASSERT_TRUE(stream.Open("C1{Q:CID-7:KEY1:D}"));
    auto head = stream.Head();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", *head);
    // The 100 response has an empty line of its own, so the real head is the second one read.
    EXPECT_EQ(0u, stream.Head().value_or("").rfind("HTTP/1.0 200 OK", 0));
    Faults(R"({"interim_continue": false})");
  }
  {
    SCOPED_TRACE("the connect page answers 404");
    Faults(R"({"http_connect_status": 404})");
    StreamClient stream(port());
    ASSERT_TRUE(stream.Open("C1{Q:CID-7:KEY1:D}"));
    EXPECT_EQ(0u, stream.Head().value_or("").rfind("HTTP/1.0 404", 0));
    Faults(R"({"http_connect_status": 0})");
  }
  {
    SCOPED_TRACE("the command page answers 500 and drops the frame");
    StreamClient stream(port());
    const std::string cid = OpenLoggedIn(stream);
    // Switched on after the login, so that it meets the command and not the opening of the stream.
    Faults(R"({"http_command_status": 500})");
    const size_t from = simulator_->recorder().Count();
    EXPECT_EQ(500, PostCommand(port(), cid, FrameText("C4{+ID1|K1}")));
    Faults(R"({"http_command_status": 0})");
    // Serves as a fence: once this later command is recorded, a "C4" that had been handled would
    // be in the recording too, and the count below needs no waiting.
    EXPECT_EQ(200, PostCommand(port(), cid, FrameText("C5{TAG}")));
    auto tag = simulator_->recorder().WaitFor(
        [](const nlohmann::json& e) { return e.value("text", "") == "C5{TAG}"; }, SimClient::kWait,
        from);
    ASSERT_FALSE(tag.is_null());
    size_t subscriptions = 0;
    for (const auto& event : simulator_->recorder().Events()) {
      subscriptions += event.value("text", "") == "C4{+ID1|K1}" ? 1 : 0;
    }
    EXPECT_EQ(0u, subscriptions) << "a refused command is not handled";
  }
  {
    SCOPED_TRACE("the stream closes after frames");
    // The login answer is the first frame, so the stream ends right after it.
    Faults(R"({"close_after_frames": 1})");
    StreamClient stream(port());
    ASSERT_TRUE(stream.Open("C1{Q:CID-7:KEY1:D}"));
    ASSERT_TRUE(stream.Head().has_value());
    // The result line was not read; the scan passes over it on its way to the frame.
    ASSERT_TRUE(stream.WaitText("D1").has_value());
    EXPECT_TRUE(stream.WaitEnd());
    auto closed = simulator_->recorder().WaitFor(
        [](const nlohmann::json& e) {
          // The reason is part of the match because streams of the earlier blocks can have left
          // close events as well.
          return e["type"] == "close" && e.value("reason", "") == "closed after frames";
        },
        SimClient::kWait);
    EXPECT_FALSE(closed.is_null());
    Faults(R"({"close_after_frames": 0})");
  }
}

TEST_F(SimHttpSocketTest, DropAndTheClientsEndCloseTheSession) {
  StreamClient dropped(port());
  OpenLoggedIn(dropped);
  Act(*simulator_, R"({"do": "drop"})");
  EXPECT_TRUE(dropped.WaitEnd());
  // Waits until the dropped session is gone, so that the count of 1 below is the new stream's
  // alone.
  EXPECT_TRUE(WaitUntil([&] { return simulator_->session_count() == 0; }));

  StreamClient left(port());
  OpenLoggedIn(left);
  EXPECT_EQ(1u, simulator_->session_count());
  left.Close();
  EXPECT_TRUE(WaitUntil([&] { return simulator_->session_count() == 0; }));
  auto closed = simulator_->recorder().WaitFor(
      [](const nlohmann::json& e) {
        // Tells the client's own close apart from the drop above, which ended a session too.
        return e["type"] == "close" && e.value("reason", "") == "closed by the client";
      },
      SimClient::kWait);
  EXPECT_FALSE(closed.is_null());
}

}  // namespace
}  // namespace msgproxy::test
