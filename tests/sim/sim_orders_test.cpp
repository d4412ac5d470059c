// Orders against the simulator: binary order frames answered by the scenario's reply of their
// API, or never answered.
#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "tools/sim/orders.h"
#include "transport/frame.h"

namespace msgproxy::test {
namespace {

// Sends orders over a logged-in push connection and checks the frames that come back. SetUp starts
// the simulator and then logs client_ in at its port, so a test begins with a working session.
// Order builds a request and returns the next frame, which the parameterised suite compares as a
// whole; the remaining tests cover silence, large data and the parser alone.
class SimOrdersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simulator_ = StartSim(BaseScenario());
    LogIn(client_, simulator_->push_port());
  }

  // Sends an order of `api` with token 7 and waits for the binary answer.
  std::optional<WireFrame> Order(const std::string& api, std::string_view data = "abc") {
    // BinLen is computed from the data, so "abc" gives BinLen=3 and the header agrees with the
    // body.
    std::string header = "MsgID=ID1;Token=7;API=" + api + ";BinLen=" + std::to_string(data.size()) +
                         ";Timeout=30;Acct=123;Side=B";
    EXPECT_TRUE(client_.SendOrder(header, data));
    return client_.Next();
  }

  std::unique_ptr<sim::CSimulator> simulator_;
  // Declared after simulator_, so it is destroyed first, while its server still exists.
  SimClient client_;
};

struct AnswerCase {
  const char* name;
  const char* api;
  const char* expected;  // header line, CR LF, body
};

// Takes the parameter through WithParamInterface because TestWithParam would bring in a second
// ::testing::Test base.
class SimOrderAnswerTest : public SimOrdersTest,
                           public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SimOrderAnswerTest, AnswersWithTheReplyOfTheApi) {
  auto answer = Order(GetParam().api);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(kKindBinary, answer->kind);
  EXPECT_TRUE(answer->checksum_ok);
  EXPECT_EQ(GetParam().expected, answer->text);
}

// Fail shows that the scenario's own pair, Reason, takes the place of the request's Acct and Side,
// and BinLen=8 is the length of "rejected". An empty body still leaves the CR LF after the header,
// as in UnknownApi.
INSTANTIATE_TEST_SUITE_P(
    Replies, SimOrderAnswerTest,
    ::testing::Values(
        AnswerCase{"Echo", "Echo",
                   "MsgID=ID1;Token=7;API=Echo;BinLen=3;ErrCode=0;ErrDesc=;Acct=123;Side=B\r\nabc"},
        AnswerCase{"ErrorCode", "Fail",
                   "MsgID=ID1;Token=7;API=Fail;BinLen=8;ErrCode=5;ErrDesc=no money;"
                   "Reason=funds\r\nrejected"},
        AnswerCase{"Delayed", "Slow",
                   "MsgID=ID1;Token=7;API=Slow;BinLen=3;ErrCode=0;ErrDesc=;Acct=123;Side=B\r\nabc"},
        AnswerCase{"UnknownApi", "Nope",
                   "MsgID=ID1;Token=7;API=Nope;BinLen=0;ErrCode=1;ErrDesc=unknown API\r\n"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(SimOrdersTest, OrderNeverAnswered) {
  ASSERT_TRUE(client_.SendOrder("MsgID=ID1;Token=8;API=Silent;BinLen=0;Timeout=5", ""));
  // The order must have arrived before silence means anything; otherwise the check below could
  // pass too early.
  auto received = simulator_->recorder().WaitFor(
      [](const nlohmann::json& e) { return e["type"] == "binary"; }, SimClient::kWait);
  ASSERT_FALSE(received.is_null());
  EXPECT_EQ("MsgID=ID1;Token=8;API=Silent;BinLen=0;Timeout=5", received["header"]);
  ExpectNothingBeforeMark(*simulator_, client_);
  EXPECT_EQ(1u, simulator_->stats().orders_received);
  EXPECT_EQ(0u, simulator_->stats().orders_answered);
}

TEST_F(SimOrdersTest, LargeOrderDataIsEchoed) {
  std::string data(200000, 'd');  // more than the 64 KiB the server starts to read into
  auto answer = Order("Echo", data);
  ASSERT_TRUE(answer.has_value());
  // The data is all 'd', so the first CR LF is the one that ends the header.
  EXPECT_EQ(data, answer->text.substr(answer->text.find("\r\n") + 2));
}

TEST(SimOrders, ParseOrderTakesBinLenBytesAtMost) {
  sim::OrderRequest order;
  // BinLen=2 cuts "abcd" to "ab". The named fields are taken out of the header, which leaves x=1
  // as the single pair.
  ASSERT_TRUE(sim::ParseOrder("MsgID=A;Token=65543;API=Q;BinLen=2;Timeout=9;x=1\r\nabcd", &order));
  EXPECT_EQ("A", order.msg_id);
  EXPECT_EQ("65543", order.token);
  EXPECT_EQ(9, order.timeout);
  EXPECT_EQ("ab", order.data);
  ASSERT_EQ(1u, order.pairs.size());
  EXPECT_FALSE(sim::ParseOrder("MsgID=A;Token=1", &order));
}

}  // namespace
}  // namespace msgproxy::test
