// The simulator's fault switches, each doing what it says, set from the scenario, the
// in-process API and the control port.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "sim_test_util.h"
#include "support/loopback_peer.h"
#include "support/test_support.h"
#include "tools/sim/frame_shaper.h"
#include "transport/frame.h"

namespace msgproxy::test {
namespace {

// Starts a simulator in process, turns its fault switches on with JSON patches and checks the
// effect on the bytes a client receives, in the recorder or in an answer object. The fixture gives
// each test a new simulator, and its switches stay as patched until another patch changes them,
// apart from a gap, which falls back to 0 once started. Whether a test patches before or after
// Subscribe matters, because the login answer passes through the faults too and counts as a frame.
// The tests outside the fixture start their own simulator, to set faults in the scenario, to have
// a patch refused or to use the control port.
class SimFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { simulator_ = StartSim(BaseScenario()); }

  // The patch is pasted in unescaped as the value of "faults", so it has to be a complete JSON
  // object, braces included.
  void Faults(const std::string& patch) {
    Act(*simulator_, R"({"do": "faults", "faults": )" + patch + "}");
  }

  // Sets `patch`, connects and sends the plain login; the first frame that arrives (none when
  // the connection or the send failed).
  std::optional<WireFrame> FirstFrameAfterLogin(const std::string& patch) {
    // Set before connecting, so that the login answer itself already goes out under the fault.
    Faults(patch);
    if (!client_.Connect(simulator_->push_port()) || !client_.SendText("C1{KEY1}")) return {};
    return client_.Next();
  }

  // Logs in and subscribes the full Key.
  void Subscribe() {
    // The login has to come first: a subscription on a connection that is not logged in is
    // ignored, and the ticks that follow would then send nothing.
    LogIn(client_, simulator_->push_port());
    SendHandled(*simulator_, client_, "C4{+ID1|K1}");
  }

  // Declared before client_, so it is destroyed after it: the client goes away while the simulator
  // still runs.
  std::unique_ptr<sim::CSimulator> simulator_;
  SimClient client_;
};

TEST_F(SimFaultsTest, CloseAfterFrames) {
  Faults(R"({"close_after_frames": 2})");
  Subscribe();  // "D1" is the first frame
  // Three ticks ask for more than the limit lets out: "D1" is frame one, the first tick is frame
  // two, and the connection closes before the other two.
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1", "count": 3})");
  ASSERT_TRUE(client_.WaitText("02").has_value());
  EXPECT_TRUE(client_.WaitClosed());
  // Nothing can arrive after the close, so there is no need to wait.
  EXPECT_FALSE(client_.Next(std::chrono::milliseconds(0)).has_value());
  auto closed = simulator_->recorder().WaitFor(
      [](const nlohmann::json& e) { return e["type"] == "close"; }, SimClient::kWait);
  EXPECT_EQ("closed after frames", closed.value("reason", ""));
}

TEST_F(SimFaultsTest, CloseMidFrame) {
  // The third frame is the one that is cut: "D1" and the first tick arrive whole, the second tick
  // breaks off.
  Faults(R"({"close_mid_frame": 3})");
  Subscribe();  // "D1" is the first frame
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1", "count": 3})");
  ASSERT_TRUE(client_.WaitText("02").has_value());  // the second frame, whole
  EXPECT_TRUE(client_.WaitClosed());
  EXPECT_FALSE(client_.Next(std::chrono::milliseconds(0)).has_value());  // half a frame only
  // Bytes left over that form no frame show that the third frame was begun, not just left out.
  EXPECT_GT(client_.unscanned(), 0u);
}

TEST_F(SimFaultsTest, SilentSendsNoAlivesAndNoData) {
  // Subscribed before the switch goes on, since a silent simulator would not answer the login
  // either.
  Subscribe();
  Faults(R"({"silent": true})");
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1"})");
  Act(*simulator_, R"({"do": "alive"})");
  Act(*simulator_, R"({"do": "clear", "id": "ID1"})");
  ExpectNothingBeforeMark(*simulator_, client_);
  Faults(R"({"silent": false})");
  // The same connection is served again, without a new login or subscription.
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1"})");
  auto frame = client_.Next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ("02", frame->text.substr(0, 2));
}

TEST_F(SimFaultsTest, BadChecksum) {
  auto frame = FirstFrameAfterLogin(R"({"bad_checksum": true})");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ("D100KEY1", frame->text);
  // The frame is still delivered with its text intact; the wrong checksum shows only in this flag.
  EXPECT_FALSE(frame->checksum_ok);
}

TEST_F(SimFaultsTest, OversizeFrameBeforeEveryFrame) {
  // The scanner drops the 1100-byte frame.
  auto frame = FirstFrameAfterLogin(R"({"oversize_frame": true})");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ("D100KEY1", frame->text);
  const auto& raw = client_.raw();
  // The login answer takes 11 bytes, the 8 characters of "D100KEY1" and 3 of framing. The exact
  // sum also shows that nothing else was sent.
  ASSERT_EQ(sim::kOversizeFrameLength + 11, raw.size());
  // The big frame has a proper start and end byte, so its length is what makes the scanner drop
  // it.
  EXPECT_EQ(kFrameText, raw[0]);
  EXPECT_EQ(kFrameEnd, raw[sim::kOversizeFrameLength - 1]);
}

TEST_F(SimFaultsTest, GarbageBeforeEveryFrame) {
  auto frame = FirstFrameAfterLogin(R"({"garbage": true})");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ("D100KEY1", frame->text);
  // A lower bound: at least 16 bytes of garbage, then the 11 bytes of the login answer.
  EXPECT_GE(client_.raw().size(), 16u + 11u);
  EXPECT_NE(kFrameText, client_.raw()[0]);
}

TEST_F(SimFaultsTest, SplitWritesStillCarryWholeFrames) {
  // Both modes run against one simulator, and Subscribe connects and logs in anew in each round.
  for (const char* split : {"byte", "random"}) {
    SCOPED_TRACE(split);
    Faults(std::string(R"({"split_writes": ")") + split + R"("})");
    Subscribe();
    Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1", "count": 3})");
    for (int i = 0; i < 3; ++i) {
      auto frame = client_.WaitText("02");
      ASSERT_TRUE(frame.has_value());
      // A valid checksum shows that no byte was lost or moved where the writes were split.
      EXPECT_TRUE(frame->checksum_ok);
    }
  }
}

TEST(SimFrameShaper, SplitsAsAsked) {
  // A constant seed gives the same random numbers on each run, so a failure can be repeated.
  std::mt19937_64 rng(1);
  sim::SimFaults faults;
  const sim::Bytes frame = TextFrame("02 some record text");
  // With default faults the frame comes back as one single piece.
  EXPECT_EQ(std::vector<sim::Bytes>{frame}, sim::ShapeFrame(frame, faults, rng));
  faults.split_writes = sim::SplitWrites::kByte;
  auto pieces = sim::ShapeFrame(frame, faults, rng);
  EXPECT_EQ(frame.size(), pieces.size());
  faults.split_writes = sim::SplitWrites::kRandom;
  // The cuts are random, so the rules are checked over many rounds: no empty piece, at most five
  // pieces, and together exactly the frame.
  for (int round = 0; round < 20; ++round) {
    pieces = sim::ShapeFrame(frame, faults, rng);
    sim::Bytes joined;
    for (const auto& piece : pieces) {
      EXPECT_FALSE(piece.empty());
      joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(frame, joined);
    EXPECT_LE(pieces.size(), 5u);
  }
  for (int round = 0; round < 20; ++round) {
    // A start or end byte among the garbage could make a scanner see a frame there and swallow the
    // real one behind it.
    for (uint8_t byte : sim::GarbageBytes(rng)) {
      EXPECT_TRUE(byte != kFrameText && byte != kFrameEnd && byte != kFrameBinary);
    }
  }
}

TEST_F(SimFaultsTest, GapHoldsRecordsBackButPullsHaveThem) {
  Subscribe();
  Faults(R"({"gap": 2})");
  // The gap of 2 takes the first two of these records, 4 and 5, so the first one pushed is 6.
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1", "count": 4})");
  auto frame = client_.WaitText("02");
  ASSERT_TRUE(frame.has_value());
  // The index follows 18 characters: "02", the ID padded to 8 and the date of 8, as in "02ID1
  // 20240105".
  EXPECT_EQ("00000006", frame->text.substr(18, 8));  // 4 and 5 were skipped
  // The e and f values come back in the answer as first index 4 and count 2, which are just the
  // two records held back.
  sim::SimHttpRequest request{"GET", "/v1.qelmsg?x=1&a=ID1&b=20240105&c=K1&d=3&e=4&f=2", {}, ""};
  // The pull-data answer holds the skipped records: a 46-byte head (ID, date, seconds,
  // version, first index, count, key length, Key), then each record with its index.
  sim::HttpAnswer answer = simulator_->Http(request);
  EXPECT_EQ(200, answer.status);
  // ID, date, seconds and version fill the first 24 characters, then come index and count with 8
  // each. Key length and "K1" take the last 6 of the 46.
  EXPECT_EQ("0000000400000002", answer.body.substr(24, 16));
  EXPECT_EQ("00000004", answer.body.substr(46, 8));
  EXPECT_EQ(0, simulator_->faults().gap);  // a gap is started, not kept
}

TEST_F(SimFaultsTest, CloseOnAcceptEndsEachConnectionBeforeAnyByte) {
  Faults(R"({"close_on_accept": true})");
  EXPECT_TRUE(simulator_->faults().close_on_accept);
  SimClient closing;
  // Connecting still succeeds here, unlike under refuse_connections; the close comes afterwards.
  ASSERT_TRUE(closing.Connect(simulator_->push_port()));
  EXPECT_TRUE(closing.WaitClosed());
  EXPECT_TRUE(closing.raw().empty());
  Faults(R"({"close_on_accept": false})");
  SimClient after;
  ASSERT_TRUE(after.Connect(simulator_->push_port()));
  ASSERT_TRUE(after.SendText("C1{KEY1}"));
  EXPECT_TRUE(after.WaitText("D100").has_value());
}

TEST_F(SimFaultsTest, OvercountedRecordAnswersDeclareMoreThanTheyCarry) {
  Subscribe();
  Faults(R"({"gap": 2, "pull_data_overcount": 5, "pull_data_delay_ms": 40})");
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1", "count": 4})");
  sim::SimHttpRequest request{"GET", "/v1.qelmsg?x=1&a=ID1&b=20240105&c=K1&d=3&e=4&f=2", {}, ""};
  sim::HttpAnswer answer = simulator_->Http(request);
  // The declared count is the real one plus the overcount, 2 + 5 = 7, while the first index stays
  // 4.
  EXPECT_EQ("0000000400000007", answer.body.substr(24, 16));  // 2 carried, 7 declared
  EXPECT_EQ(40, answer.delay_ms);
  Faults(R"({"pull_data_overcount": 0})");
  // The same request finds the two records again, so a pull does not use them up.
  EXPECT_EQ("0000000400000002", simulator_->Http(request).body.substr(24, 16));
}

TEST_F(SimFaultsTest, TrickledPullAnswersAndARefusingHttpPort) {
  Subscribe();
  Faults(R"({"pull_data_trickle_ms": 30})");
  sim::SimHttpRequest request{"GET", "/v1.qelmsg?x=1&a=ID1&b=20240105&c=K1&d=3&e=1&f=0", {}, ""};
  EXPECT_EQ(30, simulator_->Http(request).trickle_ms);
  {
    // Over the port the answer leaves in pieces and still comes whole.
    LoopbackClient client(simulator_->http_port());
    ASSERT_TRUE(client.Send("GET " + request.target + " HTTP/1.1\r\n\r\n"));
    // The pauses between the pieces add up, hence a much longer limit than the plain read further
    // down.
    EXPECT_TRUE(client.ReadUntil("ID1     20240105", std::chrono::seconds(30)));
  }
  Faults(R"({"pull_data_trickle_ms": 0, "http_refuse_connections": true})");
  EXPECT_EQ(0, simulator_->Http(request).trickle_ms);
  // Kept in a variable so that the tries below all go to the same port number while it refuses and
  // after it opens again.
  const uint16_t port = simulator_->http_port();
  // Each try makes a new connection, so the port may change state a little after Faults has
  // returned.
  EXPECT_TRUE(WaitUntil([&] { return !LoopbackClient(port).connected(); }));
  Faults(R"({"http_refuse_connections": false})");
  ASSERT_TRUE(WaitUntil([&] { return LoopbackClient(port).connected(); }));
  LoopbackClient after(port);
  ASSERT_TRUE(after.Send("GET " + request.target + " HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(after.ReadUntil("ID1     20240105"));
}

TEST_F(SimFaultsTest, RefuseConnections) {
  Faults(R"({"refuse_connections": true})");
  EXPECT_FALSE(client_.Connect(simulator_->push_port()));
  Faults(R"({"refuse_connections": false})");
  EXPECT_TRUE(client_.Connect(simulator_->push_port()));
  ASSERT_TRUE(client_.SendText("C1{KEY1}"));
  EXPECT_TRUE(client_.WaitText("D100").has_value());
}

TEST_F(SimFaultsTest, DropClosesEveryConnectionAndTheNextOneIsServed) {
  Subscribe();
  SimClient second;
  LogIn(second, simulator_->push_port());
  Act(*simulator_, R"({"do": "drop"})");
  EXPECT_TRUE(client_.WaitClosed());
  EXPECT_TRUE(second.WaitClosed());
  // The clients may see the close before the sessions are gone. Waiting for zero makes the count
  // of 1 below belong to the new login alone.
  ASSERT_TRUE(WaitUntil([&] { return simulator_->session_count() == 0; }));
  SimClient next;
  LogIn(next, simulator_->push_port());
  EXPECT_EQ(1u, simulator_->session_count());
}

TEST(SimFaults, RefuseConnectionsFromTheScenario) {
  nlohmann::json scenario = BaseScenario();
  scenario["faults"] = {{"refuse_connections", true}};
  auto simulator = StartSim(scenario);
  SimClient client;
  EXPECT_FALSE(client.Connect(simulator->push_port()));
}

TEST(SimFaults, RefuseLoginFromTheScenario) {
  nlohmann::json scenario = BaseScenario();
  scenario["faults"] = {{"refuse_login", 3}};
  auto simulator = StartSim(scenario);
  SimClient client;
  ASSERT_TRUE(client.Connect(simulator->push_port()));
  ASSERT_TRUE(client.SendText("C1{KEY1}"));
  auto result = client.WaitText("D1");
  ASSERT_TRUE(result.has_value());
  // "D1", the refusal code 3 as two digits, then the key echoed.
  EXPECT_EQ("D103KEY1", result->text);
}

TEST(SimFaults, BadFaultCommandIsRefusedNamingTheField) {
  auto simulator = StartSim(BaseScenario());
  // The error names the path of the field first, then what is wrong with it.
  EXPECT_EQ("faults.silent: expected a boolean, got string",
            simulator->ApplyCommand(
                nlohmann::json::parse(R"({"do": "faults", "faults": {"silent": "yes"}})")));
  EXPECT_EQ("faults.loud: unknown field", simulator->ApplyCommand(nlohmann::json::parse(
                                              R"({"do": "faults", "faults": {"loud": true}})")));
  // A refused command is recorded as well, with ok false. It is the last event because no client
  // is connected that could add another.
  auto event = simulator->recorder().Events().back();
  EXPECT_EQ("control", event["type"]);
  EXPECT_FALSE(event["ok"].get<bool>());
}

// A blocking line client for the control port.
std::string ControlExchange(uint16_t port, const std::string& line) {
  LoopbackClient client(port);
  // One connection carries one command. The answer is one line and keeps its newline, which the
  // comparison with "{\"ok\":true}\n" counts on.
  if (!client.connected() || !client.Send(line + "\n")) return "";
  client.ReadUntil("\n");
  return client.received();
}

TEST(SimFaults, ControlPortSetsFaultsAndReports) {
  sim::SimOptions options;
  // The control port is asked for through the options; a port of 0 would mean that there is none.
  options.control = true;
  auto simulator = StartSim(BaseScenario(), options);
  ASSERT_NE(0, simulator->control_port());
  EXPECT_EQ("{\"ok\":true}\n", ControlExchange(simulator->control_port(),
                                               R"({"do": "faults", "faults": {"silent": true}})"));
  EXPECT_TRUE(simulator->faults().silent);
  auto status =
      nlohmann::json::parse(ControlExchange(simulator->control_port(), R"({"do": "status"})"));
  EXPECT_TRUE(status["faults"]["silent"].get<bool>());
  // A line that is not JSON still gets a JSON answer, so the caller can parse the reply either
  // way.
  auto refused = nlohmann::json::parse(ControlExchange(simulator->control_port(), "not json"));
  EXPECT_FALSE(refused["ok"].get<bool>());
  refused = nlohmann::json::parse(
      ControlExchange(simulator->control_port(), R"({"do": "tick", "id": "ID9", "key": "K1"})"));
  EXPECT_EQ("id: unknown connection ID \"ID9\"", refused["error"]);
}

}  // namespace
}  // namespace msgproxy::test
