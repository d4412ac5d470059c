// Orders from end to end over a scripted push server: the header line, tokens, answers matched
// by token, ID and API name, errors, timeouts and the release of waiting orders by Fini.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "crypto/text_codecs.h"
#include "orders/order_task_mgr.h"
#include "support/worker_fixture.h"
#include "transport/frame.h"

namespace msgproxy::test {
namespace {

// An odd list is dropped whole, not just its unpaired end: in the second case Acct and 123 are
// left out together with Side.
TEST(OrderHeaderLineTest, PairsFollowTheFixedFieldsOnlyForAnEvenList) {
  EXPECT_EQ("MsgID=ID1;Token=7;API=Q;BinLen=0;Timeout=30;Acct=123;Side=B\r\n",
            OrderHeaderLine("ID1", 7, "Q", 0, 30, {"Acct", "123", "Side", "B"}));
  EXPECT_EQ("MsgID=ID1;Token=7;API=Q;BinLen=5;Timeout=30\r\n",
            OrderHeaderLine("ID1", 7, "Q", 5, 30, {"Acct", "123", "Side"}));
  EXPECT_EQ("MsgID=ID1;Token=1;API=Q;BinLen=0;Timeout=1\r\n",
            OrderHeaderLine("ID1", 1, "Q", 0, 1, {}));
}

TEST(OrderTokenTest, TokensRunFrom1To65535AndAgain) {
  COrderTaskMgr orders(nullptr);
  EXPECT_EQ(1, orders.NextToken());
  // The loop takes tokens 2 to 65534, so the next is 65535, the largest 16-bit value; after it
  // comes 1, and 0 is skipped.
  for (int i = 2; i < 65535; ++i) orders.NextToken();
  EXPECT_EQ(65535, orders.NextToken());
  EXPECT_EQ(1, orders.NextToken());
}

// Plays both ends of an order. Exec runs the blocking ExecOrder on another thread, NextOrder reads
// on the server side what was sent, Answer replies with the token found there, and get() on the
// future gives the status. Read the result only after get(), since the other thread may fill it
// until then.
class OrderTest : public WorkerFixture {
 protected:
  // A logged-in worker of ID1 and its server side.
  void SetUp() override {
    // gtest calls only this override, so the base fixture has to be set up by hand before its
    // helpers are used.
    WorkerFixture::SetUp();
    worker_ = Connect("ID1");
    peer_ = LoginPlain(worker_);
    ASSERT_TRUE(peer_);
  }
  // The next order frame the server receives: its header fields and its data block.
  struct Order {
    std::map<std::string, std::string> fields;
    std::string header;
    std::string data;
  };
  // Skips frames whose kind is not 2 and gives nullopt once ReadFrame has none to give. The header
  // ends at the first CR LF and the rest is data, kept as it is. Each piece splits at its first
  // "=", so a value may contain one itself.
  std::optional<Order> NextOrder() {
    for (;;) {
      auto frame = peer_->ReadFrame();
      if (!frame) return std::nullopt;
      if (frame->kind != 2) continue;
      Order order;
      const size_t end = frame->text.find("\r\n");
      order.header = frame->text.substr(0, end);
      order.data = frame->text.substr(end + 2);
      for (const std::string& piece : SplitText(order.header, ';')) {
        const size_t eq = piece.find('=');
        if (eq != std::string::npos) order.fields[piece.substr(0, eq)] = piece.substr(eq + 1);
      }
      return order;
    }
  }
  // Adds the CR LF itself, so header_line comes without it. BinLen is not worked out from the
  // body, which lets a test declare a wrong length.
  void Answer(const std::string& header_line, const std::string& body) {
    peer_->SendRaw(BinaryFrame(header_line + "\r\n", body));
  }
  std::future<int32_t> Exec(const std::string& api, std::vector<std::string> lines,
                            std::string data, int32_t timeout, MsgOrderResult* result) {
    // The lambda copies api, lines and data, so they outlive this call. The result is shared by
    // pointer and must live until the thread is done: declare it before the future, whose
    // destructor waits.
    return std::async(std::launch::async, [=, this] {
      return proxy_->ExecOrder("ID1", api, lines, reinterpret_cast<const uint8_t*>(data.data()),
                               static_cast<int32_t>(data.size()), timeout, result);
    });
  }

  CMsgWorker* worker_ = nullptr;
  std::unique_ptr<FramePeer> peer_;
};

TEST_F(OrderTest, AnsweredOrderHandsTheAnswerToTheHost) {
  MsgOrderResult result;
  auto status = Exec("Q", {"Acct", "123", "Side", "B"}, "xyz", 10, &result);
  auto order = NextOrder();
  ASSERT_TRUE(order);
  EXPECT_EQ("Q", order->fields["API"]);
  EXPECT_EQ("ID1", order->fields["MsgID"]);
  EXPECT_EQ("3", order->fields["BinLen"]);
  EXPECT_EQ("10", order->fields["Timeout"]);
  EXPECT_EQ("123", order->fields["Acct"]);
  EXPECT_EQ("xyz", order->data);
  Answer("MsgID=ID1;Token=" + order->fields["Token"] +
             ";API=Q;BinLen=2;ErrCode=0;ErrDesc=fine;OrderNo=77",
         "ok");
  EXPECT_EQ(0, status.get());
  EXPECT_EQ(0, result.failed);
  // The fixed fields, ErrCode and ErrDesc are taken out of the answer; the host gets what is left,
  // name and value in turn.
  EXPECT_EQ((std::vector<std::string>{"OrderNo", "77"}), result.answer_lines);
  ASSERT_EQ(2, result.answer_length);
  EXPECT_EQ("ok", std::string(reinterpret_cast<char*>(result.answer_data), 2));
  EXPECT_EQ(0, result.error_code);
  EXPECT_EQ("", result.error_text);  // ErrCode 0: the text is not passed on
  // The answer is a new[] block that now belongs to the caller.
  delete[] result.answer_data;
  EXPECT_TRUE(log_.Contains("ExecOrder MsgID=ID1 Token=" + order->fields["Token"] +
                            " API=Q BinLen=3 Timeout=10"));
  EXPECT_TRUE(log_.Contains("FinishOrder MsgID=ID1 Token=" + order->fields["Token"] +
                            " API=Q BinLen=2"));
}

TEST_F(OrderTest, SecretsInAnOrderAndItsAnswerNeverReachTheLog) {
  MsgOrderResult result;
  auto status = Exec("Q", {"Acct", "123", "Pass", "hunter2"}, "card=4111", 10, &result);
  auto order = NextOrder();
  ASSERT_TRUE(order);
  EXPECT_EQ("hunter2", order->fields["Pass"]);  // the server gets every byte
  EXPECT_EQ("card=4111", order->data);
  Answer("MsgID=ID1;Token=" + order->fields["Token"] + ";API=Q;BinLen=4;Session=opensesame",
         "pin9");
  EXPECT_EQ(0, status.get());
  delete[] result.answer_data;
  // The log line has counts in place of contents: two pairs (Acct, Pass) and the 9 bytes of
  // "card=4111".
  EXPECT_EQ(1u, log_.Count("PushSocket SendOrder MsgID=ID1;Token=" + order->fields["Token"] +
                           ";API=Q;BinLen=9;Timeout=10 pairs=2 data=9 bytes"));
  for (const char* secret : {"hunter2", "4111", "opensesame", "pin9"}) {
    EXPECT_EQ(0u, log_.Count(secret)) << secret;
  }
}

TEST_F(OrderTest, TokenIsMatchedIn16BitsAndTheLengthNeverPassesTheBody) {
  MsgOrderResult result;
  auto status = Exec("Q", {}, "", 10, &result);
  auto order = NextOrder();
  ASSERT_TRUE(order);
  const int token = std::stoi(order->fields["Token"]);
  // Adding 65536 leaves the low 16 bits alone: token 1 comes back as 65537 and still matches.
  // BinLen claims 10 bytes but 4 came, so the length is 4.
  Answer("MsgID=ID1;Token=" + std::to_string(token + 65536) + ";API=Q;BinLen=10", "abcd");
  EXPECT_EQ(0, status.get());
  EXPECT_EQ(4, result.answer_length);
  delete[] result.answer_data;
}

TEST_F(OrderTest, ErrorCodeGivesStatus4WithCodeAndText) {
  MsgOrderResult result;
  auto status = Exec("Q", {}, "", 10, &result);
  auto order = NextOrder();
  ASSERT_TRUE(order);
  Answer("MsgID=ID1;Token=" + order->fields["Token"] + ";API=Q;BinLen=0;ErrCode=5;ErrDesc=no",
         "");
  EXPECT_EQ(4, status.get());
  EXPECT_EQ(5, result.error_code);
  EXPECT_EQ("no", result.error_text);
  EXPECT_EQ(nullptr, result.answer_data);
}

TEST_F(OrderTest, AnswerForAnotherApiIsNotFoundAndTheOrderTimesOut) {
  MsgOrderResult result;
  auto status = Exec("Q", {}, "", 1, &result);
  auto order = NextOrder();
  ASSERT_TRUE(order);
  // ID and token fit the waiting order but the API name does not, so it goes on waiting until its
  // timeout gives status 2.
  Answer("MsgID=ID1;Token=" + order->fields["Token"] + ";API=R;BinLen=0", "");
  EXPECT_EQ(2, status.get());
  EXPECT_EQ(1, result.failed);
  EXPECT_TRUE(log_.Contains("FinishOrder Error: task not found, MsgID=ID1 Token=" +
                            order->fields["Token"] + " API=R"));
  // A late answer for the order that timed out is not found either.
  Answer("MsgID=ID1;Token=" + order->fields["Token"] + ";API=Q;BinLen=0", "");
  ASSERT_TRUE(Barrier(*peer_));
  // One for the wrong API name, one for the late answer.
  EXPECT_EQ(2u, log_.Count("FinishOrder Error: task not found"));
}

TEST_F(OrderTest, FiniReleasesEveryWaitingOrderWithStatus3) {
  MsgOrderResult results[3];
  std::vector<std::future<int32_t>> statuses;
  // A timeout of 60 keeps the orders from running out by themselves, which would give 2 instead of
  // 3.
  for (auto& result : results) statuses.push_back(Exec("Q", {}, "", 60, &result));
  // Fini must come after all three orders have reached the server, or it might run before one of
  // them is waiting.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(NextOrder());
  proxy_->Fini();
  for (auto& status : statuses) EXPECT_EQ(3, status.get());
  for (auto& result : results) EXPECT_EQ(1, result.failed);
  MsgOrderResult after;
  EXPECT_EQ(3, proxy_->ExecOrder("ID1", "Q", {}, nullptr, 0, 1, &after));
  ASSERT_EQ(1, proxy_->Init(log_dir_));  // the fixture's TearDown runs Fini again
}

TEST_F(OrderTest, OrderWithoutATransportIsNotSent) {
  RefusingPort other;  // another push address, so another worker
  AddRecord("ID7", other.port());
  ASSERT_EQ(1, proxy_->MsgConnect("ID7", 7));
  MsgOrderResult result;
  // Called directly, without Exec, because it returns without any answer. An ID with no transport
  // and an unknown ID give the same status.
  EXPECT_EQ(1, proxy_->ExecOrder("ID7", "Q", {}, nullptr, 0, 5, &result));
  EXPECT_EQ(1, result.failed);
  EXPECT_EQ(1, proxy_->ExecOrder("NOPE", "Q", {}, nullptr, 0, 5, &result));
}

}  // namespace
}  // namespace msgproxy::test
