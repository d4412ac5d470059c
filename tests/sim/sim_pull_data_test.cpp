// The pull-data server: "/v1.qelmsg" requests of kinds 1, 2 and 3 over HTTP, "RC" refusals,
// HTTP faults, and the record of each request with its headers.
#include <gtest/gtest.h>

#include "crypto/text_codecs.h"
#include "sim_test_util.h"
#include "support/loopback_peer.h"
#include "tools/sim/pull_data.h"

namespace msgproxy::test {
namespace {

// Asks the simulator for pull data over a loopback socket and compares exact replies. Pull appends
// a query to the pull-data path, and Get sends it and splits the raw response into this status and
// body. Status 0 marks an exchange without an HTTP status line, so a failed connection cannot pass
// for an empty answer. "RC" refusals arrive with status 200, so the body has to be checked as
// well.
struct Reply {
  int status = 0;
  std::string body;
};

// One HTTP/1.0 GET on loopback, read until the server closes; status 0 when it failed.
Reply Get(uint16_t port, const std::string& target) {
  Reply reply;
  LoopbackClient client(port);
  if (client.connected() &&
      client.Send("GET " + target +
                  " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: sim-test\r\nX-Probe: 1\r\n\r\n")) {
    client.ReadToEnd();
  }
  const std::string& response = client.received();
  size_t end = response.find("\r\n\r\n");
  // compare() accepts a response shorter than nine characters and finds it unequal, so the
  // substr(9, 3) below cannot throw on an empty one.
  if (response.compare(0, 9, "HTTP/1.1 ") != 0 && response.compare(0, 9, "HTTP/1.0 ") != 0) {
    return reply;
  }
  // In "HTTP/1.1 200 OK" the version and its space fill positions 0 to 8, so the code is at 9 to
  // 11.
  reply.status = ParseDecimal(response.substr(9, 3));
  if (end != std::string::npos) reply.body = response.substr(end + 4);
  return reply;
}

class SimPullDataTest : public ::testing::Test {
 protected:
  void SetUp() override { simulator_ = StartSim(BaseScenario()); }

  // The query is sent as given, which lets a test pass its own percent escapes.
  Reply Pull(const std::string& query) {
    return Get(simulator_->http_port(), std::string(sim::kPullDataPath) + "?" + query);
  }

  std::unique_ptr<sim::CSimulator> simulator_;
};

// The record block of kind 1: ID, date, seconds to the next pull, version, first index,
// count, key length, Key, then per record an 8-character index, a 4-character length and the
// record.
std::string Head(int first, int count) {
  // The zeros are literal, so first and count must be single digits. The length is then
  // 8+8+4+4+8+8+4+2 = 46, the offset at which the tests expect the records.
  return "ID1     20240105003000030000000" + std::to_string(first) + "0000000" +
         std::to_string(count) + "0002K1";
}

TEST_F(SimPullDataTest, KindOneAnswersTheHeldRecordsFromTheFirstIndex) {
  Reply all = Pull("x=1&a=ID1&b=20240105&c=K1&d=3&e=1&f=0");
  ASSERT_EQ(200, all.status);
  ASSERT_EQ(Head(1, 3), all.body.substr(0, 46));
  ASSERT_EQ(46u + 3 * (8 + 4 + 16), all.body.size());
  // These 19 characters are index 00000001, length 0016 and the first seven characters of the
  // record.
  EXPECT_EQ("000000010016093000 ", all.body.substr(46, 19));

  Reply tail = Pull("x=1&a=ID1&b=20240105&c=K1&d=3&e=2&f=1");
  ASSERT_EQ(200, tail.status);
  EXPECT_EQ(Head(2, 1), tail.body.substr(0, 46));
  // Each record takes 8+4+16 = 28 characters, so the second one starts at 46+28 = 74.
  EXPECT_EQ(all.body.substr(46 + 28, 28), tail.body.substr(46));

  // Another date or version: everything from index 1, so the client can start over.
  Reply restart = Pull("x=1&a=ID1&b=20240104&c=K1&d=3&e=3&f=1");
  EXPECT_EQ(all.body, restart.body);
}

TEST_F(SimPullDataTest, KindsTwoAndThree) {
  Reply version = Pull("x=2&a=ID1&b=20240105&c=3&d=1");
  EXPECT_EQ(200, version.status);
  // The ID is padded to eight characters, then come the date 20240105 and the version 0003.
  EXPECT_EQ("ID1     202401050003", version.body);
  Reply window = Pull("x=3&a=ID1");
  EXPECT_EQ(200, window.status);
  EXPECT_EQ("ID1     09301500", window.body);
}

TEST_F(SimPullDataTest, RefusalsAnswerRc) {
  struct Case {
    const char* query;
    const char* body;
  } cases[] = {
      {"x=1&a=ID9&b=20240105&c=K1&d=3&e=1&f=0", "RC01 unknown ID"},
      {"x=1&a=ID1&b=20240105&c=K9&d=3&e=1&f=0", "RC02 unknown Key"},
      {"x=3&a=ID9", "RC01 unknown ID"},
      {"x=1&a=ID1", "RC03 bad request"},
      {"a=ID1", "RC03 bad request"},
      {"x=7&a=ID1", "RC04 unknown kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply reply = Pull(c.query);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(c.body, reply.body);
  }
}

TEST_F(SimPullDataTest, PercentEncodedValuesAreDecoded) {
  Reply reply = Pull("x=%33&a=%49%44%31");
  EXPECT_EQ("ID1     09301500", reply.body);
  // %20 becomes a space, while the invalid %zz and the cut-off %4 stay as they are.
  EXPECT_EQ("a b%zz%4", sim::PercentDecode("a%20b%zz%4"));
}

TEST_F(SimPullDataTest, HttpFaults) {
  struct Case {
    const char* faults;
    int status;
    const char* body;
  } cases[] = {
      {R"({"http_status": 404})", 404, "HTTP 404"},
      {R"({"http_status": 500})", 500, "HTTP 500"},
      {R"({"http_status": 0, "pull_rc": true})", 200, "RC99 refused"},
      {R"({"pull_rc": false})", 200, "ID1     09301500"},
  };
  // The rows share one simulator and their order matters: the third sets http_status back to 0 and
  // the last turns pull_rc off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    Act(*simulator_, std::string(R"({"do": "faults", "faults": )") + c.faults + "}");
    Reply reply = Pull("x=3&a=ID1");
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(c.body, reply.body);
  }
}

TEST_F(SimPullDataTest, UnknownPathIs404) {
  EXPECT_EQ(404, Get(simulator_->http_port(), "/other").status);
}

TEST_F(SimPullDataTest, RecordsEachRequestWithItsHeaders) {
  Pull("x=3&a=ID1");
  // The event is waited for, so the test does not depend on it being recorded before the reply
  // ends.
  auto event = simulator_->recorder().WaitFor(
      [](const nlohmann::json& e) { return e["type"] == "http"; }, SimClient::kWait);
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ("GET", event["method"]);
  EXPECT_EQ("/v1.qelmsg?x=3&a=ID1", event["target"]);
  EXPECT_EQ("sim-test", event["headers"]["User-Agent"]);
  EXPECT_EQ("1", event["headers"]["X-Probe"]);
  EXPECT_EQ(1u, simulator_->stats().http_requests);
}

}  // namespace
}  // namespace msgproxy::test
