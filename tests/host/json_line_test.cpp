#include "host/json_line.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace msgproxy::host {
namespace {

TEST(JsonLineTest, EscapesWhatJsonNeeds) {
  struct Case {
    std::string text;
    const char* json;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"plain 123", R"("plain 123")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      // The separators of dynamic frames.
      {"x\x05y\x06z\x07", R"("x\u0005y\u0006z\u0007")"},
      // Valid UTF-8 stays as it is.
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      // Bytes outside valid UTF-8 (an 8-bit code page, cut sequences, overlong forms,
      // surrogates) are escaped one by one.
      {"\xb0\xa1", R"("\u00b0\u00a1")"},
      {"\xe4\xb8", R"("\u00e4\u00b8")"},
      {"\xc0\xaf", R"("\u00c0\u00af")"},
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
      {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.json, JsonString(c.text));
}

TEST(JsonLineTest, EveryByteGivesJsonThatReadsBack) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  nlohmann::json parsed = nlohmann::json::parse(JsonString(all));
  std::string back = parsed.get<std::string>();
  // Every byte below 0x80 comes back as itself; the others as U+0080..U+00FF.
  ASSERT_EQ(128u + 128u * 2u, back.size());
  EXPECT_EQ(all.substr(0, 128), back.substr(0, 128));
}

TEST(JsonLineTest, BuildsOneObject) {
  std::string line = CJsonLine()
                         .Str("kind", "status")
                         .Int("code", -200)
                         .Bool("ok", true)
                         .Raw("ids", R"(["A","B"])")
                         .Str("text", "a\nb")
                         .Finish();
  EXPECT_EQ(R"({"kind":"status","code":-200,"ok":true,"ids":["A","B"],"text":"a\nb"})", line);
  EXPECT_EQ("{}", CJsonLine().Finish());
  EXPECT_EQ(200, nlohmann::json::parse(CJsonLine().Int("n", 200).Finish())["n"]);
}

}  // namespace
}  // namespace msgproxy::host
