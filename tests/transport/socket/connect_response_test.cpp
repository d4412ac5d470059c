// The reading of the HTTP socket's connect response: the head (interim 100 responses skipped,
// read only once a body byte follows it), the status, and the first body line's command CID,
// fed all at once and byte by byte.
#include "transport/socket/connect_response.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace msgproxy {
namespace {

using Step = ConnectResponseReader::Step;

struct Outcome {
  Step step = Step::kNeedMore;
  std::string rest;  // what the buffer holds afterwards
  std::string cid;
  int32_t status = 0;
};

// Feeds `input` in pieces of `piece` bytes (0: all at once), as receives append to the buffer.
Outcome Feed(const std::string& input, size_t piece, const std::string& cid_before = "") {
  ConnectResponseReader reader;
  std::vector<uint8_t> buffer(input.size() + 1);
  size_t fill = 0;
  Outcome outcome;
  outcome.cid = cid_before;
  size_t at = 0;
  do {
    const size_t n = piece == 0 ? input.size() : std::min(piece, input.size() - at);
    std::copy(input.begin() + static_cast<std::ptrdiff_t>(at),
              input.begin() + static_cast<std::ptrdiff_t>(at + n), buffer.begin() + fill);
    fill += n;
    at += n;
    outcome.step = reader.Consume(buffer.data(), &fill, &outcome.cid);
  } while (at < input.size() && outcome.step == Step::kNeedMore);
  outcome.rest.assign(reinterpret_cast<const char*>(buffer.data()), fill);
  outcome.status = reader.status();
  return outcome;
}

const std::string kOkHead = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string kResult = "<Result>Cmd;0042</Result>\r\n";

TEST(ConnectResponseTest, HeadAndFirstLineCases) {
  const struct {
    const char* name;
    std::string input;
    Step step;
    const char* rest;
    const char* cid;  // from a CID of "old" before
    int32_t status;
  } cases[] = {
      {"the head, the first line and a frame", kOkHead + kResult + "\x02X", Step::kFrames, "\x02X",
       "Cmd;0042", 200},
      {"a head with nothing after it waits", kOkHead, Step::kNeedMore, kOkHead.c_str(), "old", 0},
      {"a head and one body byte", kOkHead + "<", Step::kNeedMore, "<", "old", 200},
      {"a first line without its CR LF waits", kOkHead + "<Result>C</Result>", Step::kNeedMore,
       "<Result>C</Result>", "old", 200},
      {"a 100 response first is skipped", "HTTP/1.1 100 Continue\r\n\r\n" + kOkHead + kResult + "F",
       Step::kFrames, "F", "Cmd;0042", 200},
      {"two 100 responses, one with a header",
       "HTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + kOkHead + kResult,
       Step::kFrames, "", "Cmd;0042", 200},
      {"a 100 response alone waits", "HTTP/1.1 100 Continue\r\n\r\n", Step::kNeedMore,
       "HTTP/1.1 100 Continue\r\n\r\n", "old", 0},
      {"404 is refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
       Step::kRefused, "", "old", 404},
      {"500 is refused", "HTTP/1.0 500 Internal Server Error\r\n\r\nx", Step::kRefused, "", "old",
       500},
      {"another 1xx is refused", "HTTP/1.1 103 Early Hints\r\n\r\n" + kOkHead, Step::kRefused, "",
       "old", 103},
      {"a status line without a number is refused", "HTTP/1.0 OK\r\n\r\nx", Step::kRefused, "",
       "old", 0},
      {"no blank in the status line", "HTTP/1.0\r\n\r\nx", Step::kRefused, "", "old", 0},
      {"a malformed first line leaves the CID", kOkHead + "<Result>unclosed\r\nF", Step::kFrames,
       "F", "old", 200},
      {"a first line of another root element", kOkHead + "<Error>x</Error>\r\nF", Step::kFrames,
       "F", "old", 200},
      {"an empty first line", kOkHead + "\r\nF", Step::kFrames, "F", "old", 200},
      {"a Result with child elements joins their text",
       kOkHead + "<Result><a>C1</a><b>;2</b></Result>\r\n", Step::kFrames, "", "C1;2", 200},
      {"an XML declaration before the Result",
       kOkHead + "<?xml version=\"1.0\"?><Result Code=\"0\">S9</Result>\r\nF", Step::kFrames, "F",
       "S9", 200},
      {"CR LF CR LF of the body is not a head", kOkHead + kResult + "\r\n\r\nF", Step::kFrames,
       "\r\n\r\nF", "Cmd;0042", 200},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Outcome outcome = Feed(c.input, piece, "old");
      EXPECT_EQ(c.step, outcome.step);
      EXPECT_EQ(c.cid, outcome.cid);
      EXPECT_EQ(c.status, outcome.status);
      if (piece == 0) {
        EXPECT_EQ(c.rest, outcome.rest);
      }
    }
  }
}

TEST(ConnectResponseTest, OnceReadTheFramesAreLeftAlone) {
  ConnectResponseReader reader;
  std::string input = kOkHead + kResult;
  std::vector<uint8_t> buffer(input.begin(), input.end());
  size_t fill = buffer.size();
  std::string cid;
  ASSERT_EQ(Step::kFrames, reader.Consume(buffer.data(), &fill, &cid));
  EXPECT_TRUE(reader.head_parsed());
  EXPECT_TRUE(reader.first_line_read());
  EXPECT_EQ(0u, fill);
  // Later bytes, even ones that look like a head or a result line, are the frames' business.
  std::string later = "HTTP/1.0 404 x\r\n\r\n<Result>Z</Result>\r\n";
  buffer.assign(later.begin(), later.end());
  fill = buffer.size();
  EXPECT_EQ(Step::kFrames, reader.Consume(buffer.data(), &fill, &cid));
  EXPECT_EQ(later.size(), fill);
  EXPECT_EQ("Cmd;0042", cid);
  reader.Reset();
  EXPECT_FALSE(reader.head_parsed());
  EXPECT_FALSE(reader.first_line_read());
  EXPECT_EQ(0, reader.status());
}

TEST(ConnectResponseTest, StatusOfLine) {
  const struct {
    const char* line;
    int32_t status;
  } cases[] = {
      {"HTTP/1.0 200 OK", 200},
      {"HTTP/1.1 404", 404},
      {"HTTP/1.1  200", 0},
      {"X 42abc", 42},
      {"nothing", 0},
      {"HTTP/1.1 99999999999", 0},
      {"", 0},
      {"HTTP/1.1 -200 Bad", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.status, StatusOfLine(c.line, std::strlen(c.line)));
  }
}

}  // namespace
}  // namespace msgproxy
