// The order's log text: the fixed fields stay, the pairs and the data block never show.
#include <gtest/gtest.h>

#include "log/order_log_text.h"
#include "orders/order_task_mgr.h"

namespace msgproxy {
namespace {

TEST(OrderLogTextTest, KeepsTheFixedFieldsAndCountsWhatItHides) {
  struct Case {
    std::string header;
    size_t data_length;
    std::string expected;
  };
  const Case cases[] = {
      {OrderHeaderLine("ID1", 7, "Q", 3, 30, {"Acct", "123", "Pass", "hunter2"}), 3,
       "MsgID=ID1;Token=7;API=Q;BinLen=3;Timeout=30 pairs=2 data=3 bytes"},
      {OrderHeaderLine("ID1", 1, "Q", 0, 1, {}), 0,
       "MsgID=ID1;Token=1;API=Q;BinLen=0;Timeout=1 pairs=0 data=0 bytes"},
      // A value holding ';' and '=' still never reaches the text.
      {OrderHeaderLine("ID1", 2, "Q", 0, 5, {"Pass", "a;MsgID=secret"}), 0,
       "MsgID=ID1;Token=2;API=Q;BinLen=0;Timeout=5 pairs=2 data=0 bytes"},
      // Text after the header line (never written by OrderHeaderLine) is not shown either.
      {"MsgID=ID1;Token=3;API=Q;BinLen=0;Timeout=5\r\nPass=hunter2", 0,
       "MsgID=ID1;Token=3;API=Q;BinLen=0;Timeout=5 pairs=0 data=0 bytes"},
      {"", 9, " pairs=0 data=9 bytes"},
      {"MsgID=ID\x01;Token=3", 0, "MsgID=ID\\x01;Token=3 pairs=0 data=0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string text = OrderLogText(c.header, c.data_length);
    EXPECT_EQ(c.expected, text);
    EXPECT_EQ(std::string::npos, text.find("hunter2"));
    EXPECT_EQ(std::string::npos, text.find("secret"));
  }
}

}  // namespace
}  // namespace msgproxy
