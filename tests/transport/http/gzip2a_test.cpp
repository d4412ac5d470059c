/*
 * Checks that Gzip2A turns whole gzip data into a newly allocated, zero-terminated buffer and
 * refuses everything else in the tables. The Decode helper makes each call, checks the output
 * arguments on both outcomes and frees the buffer, so the tests compare only results and text. The
 * last test calls Gzip2A directly, because it leaves out arguments that Decode always passes.
 */
#include "transport/http/gzip2a.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "httpd/gzip_body.h"

namespace msgproxy {
namespace {

// Decodes `bytes`; returns the result and, on success, the text (the zero after it checked).
int32_t Decode(const std::string& bytes, std::string* text) {
  uint8_t* out = reinterpret_cast<uint8_t*>(text);  // must be overwritten
  int32_t length = -1;
  // A result of 0 must come with a null buffer and length 0, whatever the two variables held
  // before.
  int32_t result = Gzip2A(static_cast<int32_t>(bytes.size()),
                          reinterpret_cast<const uint8_t*>(bytes.data()), &out, &length);
  if (!result) {
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, length);
    return result;
  }
  EXPECT_NE(nullptr, out);
  EXPECT_EQ(0, out[length]);
  text->assign(reinterpret_cast<char*>(out), length);
  delete[] out;
  return result;
}

// The same bytes in the zlib format (RFC 1950), which is not gzip.
std::string ZlibEncode(const std::string& bytes) {
  // compressBound gives the worst-case size, and compress then writes the real size back, to which
  // the string is cut.
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size,
           reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  out.resize(size);
  return out;
}

TEST(Gzip2ATest, DecodesMembers) {
  std::string big;
  // The pattern repeats every 251 bytes and includes zeros, so the text can only be compared by
  // its length.
  for (int i = 0; i < 100000; ++i) big += static_cast<char>(i * 7 % 251);
  struct Case {
    std::string encoded;
    std::string decoded;
  };
  const Case cases[] = {
      {httpd::GzipEncode("hello"), "hello"},
      {httpd::GzipEncode(big), big},
      {httpd::GzipEncode(""), ""},
      {httpd::GzipEncode("one ") + httpd::GzipEncode("two"), "one two"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::string text;
    ASSERT_EQ(1, Decode(cases[i].encoded, &text));
    EXPECT_EQ(cases[i].decoded, text);
  }
}

TEST(Gzip2ATest, RefusesWhatIsNotWholeGzip) {
  std::string good = httpd::GzipEncode("some text that compresses");
  std::string corrupt = good;
  // The gzip trailer is four CRC bytes and then four length bytes, so the fifth byte from the end
  // is the last one of the CRC.
  corrupt[good.size() - 5] ^= 0x55;  // the CRC no longer matches
  const std::string cases[] = {
      "",
      "plain text",
      ZlibEncode("zlib wrapper"),
      good.substr(0, good.size() - 1),  // trailer cut
      good.substr(0, 10),               // header only
      good + "trailing junk",
      corrupt,
      std::string(1, '\x1f'),
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::string text;
    EXPECT_EQ(0, Decode(cases[i], &text));
  }
}

TEST(Gzip2ATest, MissingArgumentsFail) {
  std::string good = httpd::GzipEncode("x");
  const auto* data = reinterpret_cast<const uint8_t*>(good.data());
  auto size = static_cast<int32_t>(good.size());
  uint8_t* out = nullptr;
  int32_t length = 0;
  EXPECT_EQ(0, Gzip2A(size, nullptr, &out, &length));
  EXPECT_EQ(0, Gzip2A(size, data, nullptr, &length));
  EXPECT_EQ(0, Gzip2A(size, data, &out, nullptr));
  EXPECT_EQ(0, Gzip2A(-1, data, &out, &length));
  // The buffer pointer began as null, and none of the refused calls may have set it.
  EXPECT_EQ(nullptr, out);
}

}  // namespace
}  // namespace msgproxy
