// The connect CID of an access key, and CIDs as query values.
#include "transport/http/connect_cid.h"

#include <gtest/gtest.h>

namespace msgproxy {
namespace {

// Empty fields go first, then exactly four must remain. "a::b-1:c:d" leaves a, b-1, c and d and
// gives "b;1", while "a:b:c:d:e" has five and is refused.
TEST(ConnectCidTest, TheSecondOfFourFieldsWithHyphensAsSemicolons) {
  const struct {
    const char* key;
    bool ok;
    const char* cid;
  } cases[] = {
      {"a:b-c-d:e:f", true, "b;c;d"},
      {"Qel:Client-0042:AccessKeySecret42:Desk7", true, "Client;0042"},
      {"a::b-1:c:d", true, "b;1"},  // empty fields are dropped before counting
      {":a:b:c:d:", true, "b"},
      {"a:b:c", false, ""},
      {"a:b:c:d:e", false, ""},
      {"no colon at all", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A refused key must clear the old text, since those rows expect an empty CID.
    std::string cid = "before";
    EXPECT_EQ(c.ok, ConnectCidOf(c.key, &cid));
    EXPECT_EQ(c.cid, cid);
  }
}

TEST(ConnectCidTest, QueryValuesKeepCidsAndEncodeWhatCouldChangeTheUrl) {
  EXPECT_EQ("Client;0042", QueryValueText("Client;0042"));
  EXPECT_EQ("a-b._~;,:@!$'()*/z", QueryValueText("a-b._~;,:@!$'()*/z"));
  EXPECT_EQ("a%26x%3D1%23f", QueryValueText("a&x=1#f"));
  EXPECT_EQ("%2B%25%3F%20%0D%0A", QueryValueText("+%? \r\n"));
  // The explicit length 2 keeps the zero byte, where a plain literal would end after \xFF.
  EXPECT_EQ("%FF%00", QueryValueText(std::string("\xFF\0", 2)));
  EXPECT_EQ("", QueryValueText(""));
}

}  // namespace
}  // namespace msgproxy
