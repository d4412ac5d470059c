// Market data from the simulator: subscriptions, consecutive records, instance snapshots,
// scripted data commands and alives, and the determinism of the generated records.
#include <gtest/gtest.h>

#include "crypto/text_codecs.h"
#include "runtime/clock.h"
#include "sim_test_util.h"

namespace msgproxy::test {
namespace {

// The fields of a "02" text, read the way the module's dispatch reads them.
struct Tick {
  std::string id;
  int date = 0;
  int index = 0;
  int version = 0;
  std::string key;
  std::string record;
};

// Each take() moves `at` forward, so the calls must stay in field order. Counting from 0, the ID
// starts at 2, the date at 10, the index at 18, the version at 34, the two lengths at 38 and 42,
// and the Key at 47. With a Key of 2 characters the record starts at 49. A text that ends before a
// field's start makes substr throw std::out_of_range.
Tick ReadTick(const std::string& text) {
  Tick tick;
  size_t at = 2;
  auto take = [&](size_t n) {
    std::string field = text.substr(at, n);
    at += n;
    return field;
  };
  tick.id = take(8);
  // Drops the padding, so "ID1" with five spaces becomes "ID1". For an ID of spaces only, npos + 1
  // is 0 and the whole field is erased.
  tick.id.erase(tick.id.find_last_not_of(' ') + 1);
  tick.date = ParseDecimal(take(8));
  tick.index = ParseDecimal(take(8));
  // Steps over eight characters that no test here looks at; without this call the version would be
  // read from the wrong place.
  take(8);
  tick.version = ParseDecimal(take(4));
  int key_length = ParseDecimal(take(4));
  int record_length = ParseDecimal(take(4));
  take(1);
  // Key and record have no fixed width, so both lengths must be read before either can be cut out.
  tick.key = take(static_cast<size_t>(key_length));
  tick.record = take(static_cast<size_t>(record_length));
  return tick;
}

// Each test gets its own simulator and a client that is already logged in, so dates, versions and
// indexes start from the base scenario every time.
class SimDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simulator_ = StartSim(BaseScenario());
    LogIn(client_, simulator_->push_port());
  }

  std::unique_ptr<sim::CSimulator> simulator_;
  // Declared after the simulator and so destroyed before it.
  SimClient client_;
};

TEST_F(SimDataTest, SubscribedKeyReceivesConsecutiveRecords) {
  SendHandled(*simulator_, client_, "C4{+ID1|K1}");
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1", "count": 3})");
  for (int index = 4; index <= 6; ++index) {  // three records were held at the start
    auto frame = client_.WaitText("02");
    ASSERT_TRUE(frame.has_value());
    Tick tick = ReadTick(frame->text);
    EXPECT_EQ("ID1", tick.id);
    EXPECT_EQ(20240105, tick.date);
    EXPECT_EQ(index, tick.index);
    EXPECT_EQ(3, tick.version);
    EXPECT_EQ("K1", tick.key);
    EXPECT_EQ(16u, tick.record.size());
  }
}

TEST_F(SimDataTest, UnsubscribeStopsTheRecords) {
  SendHandled(*simulator_, client_, "C4{+ID1|K1}");
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1"})");
  // Proves that the subscription worked; without it, the silence checked at the end could also
  // mean that no record was ever sent.
  ASSERT_TRUE(client_.WaitText("02").has_value());
  SendHandled(*simulator_, client_, "C4{-ID1|K1}");
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1", "count": 2})");
  ExpectNothingBeforeMark(*simulator_, client_);
}

TEST_F(SimDataTest, SubscriptionWithoutKeyCoversEveryKeyOfTheId) {
  SendHandled(*simulator_, client_, "C4{+ID1}");
  auto first = client_.WaitText("04");  // the instance Key's snapshot
  ASSERT_TRUE(first.has_value());
  // The subscription names no Key, yet a record for K1 must still arrive.
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1"})");
  ASSERT_TRUE(client_.WaitText("02").has_value());
}

TEST_F(SimDataTest, InstanceKeySnapshotEndsWithLastMarkThenLiveRecords) {
  SendHandled(*simulator_, client_, "C7{+ID1|I1}");
  auto first = client_.Next();
  auto last = client_.Next();
  // Both frames are checked before either is used, since the lines below dereference them.
  ASSERT_TRUE(first && last);
  EXPECT_EQ("04", first->text.substr(0, 2));
  EXPECT_EQ("07", last->text.substr(0, 2));
  // Without their two-character marks the texts still differ, so the "07" frame carries content of
  // its own and does not repeat the first.
  EXPECT_NE(first->text.substr(2), last->text.substr(2));
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "I1"})");
  auto live = client_.Next();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ("04", live->text.substr(0, 2));
  // "04": ID, date, version, key length, record length, Key, record.
  EXPECT_EQ("ID1     20240105000300020016I1", live->text.substr(2, 8 + 8 + 4 + 4 + 4 + 2));
}

TEST_F(SimDataTest, SubscriptionBeforeLoginIsIgnored) {
  SimClient stranger;
  // Connects but does not log in. The fixture's client is logged in but has subscribed to nothing,
  // so the tick has no valid subscriber.
  ASSERT_TRUE(stranger.Connect(simulator_->push_port()));
  SendHandled(*simulator_, stranger, "C4{+ID1|K1}");
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1"})");
  ExpectNothingBeforeMark(*simulator_, stranger);
}

struct CommandCase {
  // Becomes the last part of the test's name, so it must be unique and made only of characters
  // that GoogleTest accepts there.
  const char* name;
  const char* action;
  const char* expected;  // the whole text
};

// Inherits SetUp from the data fixture, so each command acts on a fresh simulator and no case sees
// a date or version changed by another.
class SimCommandTest : public SimDataTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(SimCommandTest, SendsTheDataCommand) {
  SendHandled(*simulator_, client_, "C4{+ID1|K1}");
  SendHandled(*simulator_, client_, "C7{+ID1|I1}");
  ASSERT_TRUE(client_.WaitText("07").has_value());  // the snapshot is through
  Act(*simulator_, GetParam().action);
  // Takes the very next frame, so any text sent ahead of the command would fail the comparison.
  auto frame = client_.Next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(GetParam().expected, frame->text);
}

// Where an action gives no date, the next day is expected: 20240105 becomes 20240106, and new_day
// also raises the version from 3 to 4, written as 0004. In the Dynamic case the expected text is
// split into several literals because a hex escape takes in every hex digit after it: "\x07"
// directly followed by "4" would be read as one escape.
INSTANTIATE_TEST_SUITE_P(
    Commands, SimCommandTest,
    ::testing::Values(
        CommandCase{"NewDate", R"({"do": "new_date", "id": "ID1", "date": 20240108})",
                    "01ID1     20240108"},
        CommandCase{"NextDate", R"({"do": "new_date", "id": "ID1"})", "01ID1     20240106"},
        CommandCase{"NewDay", R"({"do": "new_day", "id": "ID1", "date": 20240108, "version": 9})",
                    "03ID1     202401080009"},
        CommandCase{"NextDay", R"({"do": "new_day", "id": "ID1"})", "03ID1     202401060004"},
        CommandCase{"Clear", R"({"do": "clear", "id": "ID1", "kind": 2})", "05ID1     202401052"},
        CommandCase{"Dynamic", R"({"do": "dynamic", "id": "ID1", "key": "I1", "text": "hello"})",
                    "SD3\x06ID1\x07"
                    "4\x06I1\x07"
                    "2\x06"
                    "20240105 hello\x05"},
        CommandCase{"Text", R"({"do": "text", "text": "ZZ raw"})", "ZZ raw"}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

TEST_F(SimDataTest, NewDateRestartsTheIndexes) {
  SendHandled(*simulator_, client_, "C4{+ID1|K1}");
  Act(*simulator_, R"({"do": "new_date", "id": "ID1"})");
  ASSERT_TRUE(client_.WaitText("01").has_value());
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1"})");
  auto frame = client_.WaitText("02");
  ASSERT_TRUE(frame.has_value());
  // Three records were held for the old date, so an index that had not restarted would be 4.
  EXPECT_EQ(1, ReadTick(frame->text).index);
  EXPECT_EQ(20240106, ReadTick(frame->text).date);
}

TEST(SimData, AliveCarriesTheServerTimeOfDay) {
  // Declared before the simulator, which gets a pointer to it, so the clock outlives its user.
  ManualClock clock(1704418245);  // some second of 2024-01-05
  sim::SimOptions options;
  options.clock = &clock;
  auto simulator = StartSim(BaseScenario(), options);
  SimClient client;
  LogIn(client, simulator->push_port());
  Act(*simulator, R"({"do": "alive"})");
  auto frame = client.Next();
  ASSERT_TRUE(frame.has_value());
  // The expected time is worked out from the same clock through the local time text, so the test
  // does not depend on the machine's time zone.
  EXPECT_EQ("D2" + LocalTimeText(clock.Now()).substr(9, 6), frame->text);
}

TEST(SimData, TimersTickAndSendAlives) {
  nlohmann::json scenario = BaseScenario();
  scenario["alive_ms"] = 5;
  // The timers are part of the scenario, so they must be set before StartSim gets it.
  scenario["connections"][0]["keys"][0]["tick_ms"] = 2;
  scenario["events"] =
      nlohmann::json::parse(R"([{"at_ms": 1, "repeat_ms": 5, "do": "text", "text": "EVENT"}])");
  auto simulator = StartSim(scenario);
  SimClient client;
  LogIn(client, simulator->push_port());
  SendHandled(*simulator, client, "C4{+ID1|K1}");
  ASSERT_TRUE(client.WaitText("D2").has_value());
  ASSERT_TRUE(client.WaitText("EVENT").has_value());
  // Zero means that no record has been seen yet. The key's timer may have run before the
  // subscription took effect, so the first index is not known; the five frames give four checks
  // that each index follows the one before.
  int previous = 0;
  for (int i = 0; i < 5; ++i) {
    auto frame = client.WaitText("02");
    ASSERT_TRUE(frame.has_value());
    int index = ReadTick(frame->text).index;
    if (previous != 0) {
      EXPECT_EQ(previous + 1, index);
    }
    previous = index;
  }
}

TEST(SimData, RecordsAreDeterministicForASeed) {
  // Builds a market of its own for each call, with no server or client, so two calls share nothing
  // but the scenario and the seed.
  auto records = [](uint64_t seed) {
    nlohmann::json scenario = BaseScenario();
    scenario["seed"] = seed;
    sim::CMarket market(sim::ParseScenario(scenario, kToday));
    // A reference, so that the records are added to the market's own connection and not to a copy.
    auto& connection = market.connections()[0];
    for (int i = 0; i < 20; ++i) {
      market.AddRecord(connection, connection.keys[0]);
      market.AddRecord(connection, connection.keys[1]);
    }
    // make_pair copies both lists, which is needed because the market ends with this call.
    return std::make_pair(connection.keys[0].records, connection.keys[1].records);
  };
  // Two separate markets are compared, and both add to the two keys in the same alternating order.
  EXPECT_EQ(records(7), records(7));
  EXPECT_NE(records(7), records(8));
  auto [full, instance] = records(7);
  EXPECT_EQ("093000 ", full[0].substr(0, 7));  // the window start, one second per record
  EXPECT_EQ("093001 ", full[1].substr(0, 7));
  // The instance key's records start with a running number, not with a time as the other key's do.
  EXPECT_EQ("#000001 ", instance[0].substr(0, 8));
}

}  // namespace
}  // namespace msgproxy::test
