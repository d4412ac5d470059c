// How the pull channels take frames out of their replies: the stream buffer carried from poll
// to poll, and the scan of command replies.
#include "transport/http/pull_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace msgproxy {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// Takes the half-open range from `from` up to but not including `to`, so Part(a, 0, 4) and Part(a,
// 4, a.size()) join up to the whole frame again.
Bytes Part(const Bytes& bytes, size_t from, size_t to) {
  return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}
Bytes Text(std::string_view text) { return TextFrame(text); }
Bytes Binary(std::string_view header, size_t raw_length) {
  return BinaryFrame(header, std::string(raw_length, 'r'));
}
// What the sink receives for a frame.
Bytes Posted(const Bytes& frame) {
  // A text frame loses its first and last byte, a binary frame its first five and its last.
  // Expected frames can thus be written as whole envelopes and compared with what the sink was
  // given.
  return frame[0] == kFrameText ? Part(frame, 1, frame.size() - 1)
                                : Part(frame, 5, frame.size() - 1);
}

// Copies the bytes during the call, so the record doesn't depend on the caller's buffer, which the
// stream goes on to reuse. It returns 1 for each frame, so these tests cover only a sink that
// accepts.
class Sink : public IFrameSink {
 public:
  int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) override {
    frames.push_back({kind, Bytes(data, data + length)});
    return 1;
  }
  std::vector<std::pair<int32_t, Bytes>> frames;
};

// A stream fed one reply after another; after each reply the frames so far and the fill.
struct Step {
  Bytes reply;
  std::vector<Bytes> frames_after;  // every frame handed over so far, as its envelope
  // Bytes still waiting in the stream's buffer after this reply, such as the start of a frame that
  // the next reply completes.
  size_t fill_after;
  size_t dropped = 0;
};

// One stream and one sink serve all the steps of a case, which is why the expected frames add up
// from step to step. Only the bytes are compared here, not the kind that came with them.
void RunSteps(const char* name, const std::vector<Step>& steps) {
  CPullStream stream;
  Sink sink;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    CPullStream::FeedResult fed = stream.Feed(step.reply.data(), step.reply.size(), sink);
    std::vector<Bytes> want;
    for (const Bytes& frame : step.frames_after) want.push_back(Posted(frame));
    std::vector<Bytes> got;
    for (const auto& [kind, bytes] : sink.frames) got.push_back(bytes);
    EXPECT_EQ(want, got) << name << ", reply " << i;
    EXPECT_EQ(step.fill_after, stream.fill()) << name << ", reply " << i;
    // No step in this file sets `dropped`, so zero is expected even where an overlong text frame
    // or 1100 stray bytes are thrown away. The field doesn't count what the scan discards in that
    // way.
    EXPECT_EQ(step.dropped, fed.dropped) << name << ", reply " << i;
  }
}

TEST(PullStreamTest, FramesAreCarriedFromReplyToReplyAndCompactedAsTheChannelDoes) {
  const Bytes a = Text("02ID1 A");
  const Bytes b = Text("D2104000");
  const Bytes order = Binary("MsgID=ID1;Token=1\r\n", 40);
  const Bytes junk = Of("junk!");
  // Longer than the 1024 bytes a text frame may have, although it is properly closed. The x ends
  // the hex escape, as it isn't a hex digit.
  const Bytes long_text = Cat({Of("\x02x"), Bytes(1500, 'L'), Of("\x03")});
  const Bytes exact = Text(std::string(1021, 'E'));     // 1024 bytes: handed over
  const Bytes too_long = Text(std::string(1022, 'F'));  // 1025 bytes: dropped
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Bytes ahead of a frame leave the buffer with it, while those after it wait, so junk, frame,
  // junk leaves the last 5. Without a frame 1000 bytes wait but 1100 are cleared. An open binary
  // frame lifts that limit: 1100 bytes and the first 8 of the frame stay as 1108, and once the
  // rest arrives the frame is handed over and the fill is 0.
  const Case kCases[] = {
      {"two whole frames", {{Cat({a, b}), {a, b}, 0}}},
      {"a text frame cut between two replies",
       {{Part(a, 0, 4), {}, 4}, {Part(a, 4, a.size()), {a}, 0}}},
      {"a binary frame cut after three bytes",
       {{Cat({a, Part(order, 0, 3)}), {a}, 3}, {Part(order, 3, order.size()), {a, order}, 0}}},
      {"bytes before a frame go with it", {{Cat({junk, a, junk}), {a}, junk.size()}}},
      {"a text frame over 1024 bytes is dropped, the scan starts again",
       {{Cat({a, long_text, b}), {a, b}, 0}}},
      {"1024 bytes pass, 1025 do not", {{Cat({exact, too_long, a}), {exact, a}, 0}}},
      {"1100 bytes without a frame empty the buffer", {{Bytes(1100, 'g'), {}, 0}}},
      {"1000 bytes without a frame wait", {{Bytes(1000, 'g'), {}, 1000}, {a, {a}, 0}}},
      {"an open binary frame keeps the buffer",
       {{Cat({Bytes(1100, 'g'), Part(order, 0, 8)}), {}, 1108},
        {Part(order, 8, order.size()), {order}, 0}}},
      {"a binary frame without its end byte is skipped",
       {{Cat({Part(order, 0, order.size() - 1), Of("X"), a}), {a}, 0}}},
  };
  for (const Case& c : kCases) RunSteps(c.name, c.steps);
}

TEST(PullStreamTest, AReplyLargerThanTheBufferGoesThroughChunkByChunk) {
  // 2000 frames of 38 bytes: 76,000 bytes in one reply, more than the whole buffer.
  Bytes reply;
  std::vector<Bytes> frames;
  for (int i = 0; i < 2000; ++i) {
    // Counting from 100000 keeps the number at six digits, so the frames are equally long yet all
    // different. A frame lost, repeated or out of order at a chunk border then shows up in the
    // comparison.
    frames.push_back(Text("02ID1     20251222" + std::to_string(100000 + i) + "xxxxxxxxx"));
    reply.insert(reply.end(), frames.back().begin(), frames.back().end());
  }
  // Guards the purpose of the test: if the buffer were enlarged beyond this reply, the reply would
  // no longer have to pass through in pieces.
  ASSERT_GT(reply.size(), CPullStream::kSize);
  RunSteps("big reply", {{reply, frames, 0}});
}

TEST(PullStreamTest, ABinaryFrameLargerThanTheBufferIsToldAtOnceAndTheBufferEmptied) {
  const Bytes before = Text("02ID1 B");
  const Bytes huge = Binary("MsgID=ID1\r\n", 70000);  // 70,018 bytes: can never fit
  Bytes reply = before;
  reply.insert(reply.end(), huge.begin(), huge.end());
  const Bytes a = Text("02ID1 A");
  CPullStream stream;
  Sink sink;
  CPullStream::FeedResult fed = stream.Feed(reply.data(), reply.size(), sink);
  EXPECT_TRUE(fed.impossible_binary);
  // The length is that of the frame's contents, not of the envelope: 70,018 bytes less the five
  // leading bytes and the end byte are 70,012.
  EXPECT_EQ(70012u, fed.impossible_length);
  EXPECT_EQ(0u, stream.fill());
  EXPECT_EQ(reply.size() - CPullStream::kChunk, fed.dropped);  // found in the first chunk
  ASSERT_EQ(1u, sink.frames.size());                           // the frame before it
  // The same stream is used again to show that the huge frame leaves nothing behind: the next
  // frame is found at once, and the flag and the dropped count describe this call alone.
  fed = stream.Feed(a.data(), a.size(), sink);
  EXPECT_FALSE(fed.impossible_binary);
  EXPECT_EQ(0u, fed.dropped);
  ASSERT_EQ(2u, sink.frames.size());
  EXPECT_EQ(kKindText, sink.frames[1].first);
}

TEST(PullStreamTest, CommandRepliesHandOnlyTheirOrderAnswersOn) {
  const Bytes line = Of("<Result Code=\"0\"/>\r\n");
  const Bytes answer = Binary("MsgID=ID1;Token=3;API=Q\r\n", 5);
  const Bytes answer2 = Binary("MsgID=ID1;Token=4;API=Q\r\n", 0);
  const Bytes text = Text("D100key");
  Bytes bad_end = answer;
  bad_end.back() = 'X';
  // `from` is the offset where the scan starts, `test` says whether a line test is passed in, and
  // `lines_tested` is how often that test must be called.
  struct Case {
    const char* name;
    Bytes reply;
    size_t from;
    bool test;
    int32_t result;
    std::vector<Bytes> posted;
    int lines_tested;
  };
  // Only a refused line gives 0, and then the answer after it isn't handed on; an incomplete or
  // badly ended answer still gives 1. The answers have a CR LF of their own after the header,
  // which must not be taken for the end of a line. In the last case the scan starts at 20, just
  // past the 18 characters of the line and its CR LF.
  const Case kCases[] = {
      {"a line and an answer", Cat({line, answer}), 0, true, 1, {answer}, 1},
      {"text frames are not handed on", Cat({line, text, answer}), 0, true, 1, {answer}, 1},
      {"an incomplete answer ends the scan", Cat({line, Part(answer, 0, 10)}), 0, true, 1, {}, 1},
      {"an answer without its end byte is skipped",
       Cat({line, bad_end, answer2}),
       0,
       true,
       1,
       {answer2},
       1},
      {"no CR LF: accepted without a test",
       Cat({Of("<Result Code=\"1\"/>"), answer}),
       0,
       true,
       1,
       {answer},
       0},
      {"a refused line", Cat({Of("<Result Code=\"1\"/>\r\n"), answer}), 0, true, 0, {}, 1},
      {"CR LF inside an answer is not a line",
       Cat({line, answer, answer2}),
       0,
       true,
       1,
       {answer, answer2},
       1},
      {"from an offset, without tests", Cat({line, answer}), line.size(), false, 1, {answer}, 0},
  };
  for (const Case& c : kCases) {
    Sink sink;
    int tested = 0;
    // Stays empty when the case asks for no test, which tells the scan to accept the reply without
    // looking at its line.
    ReplyLineTest test;
    if (c.test) {
      test = [&](std::string_view head) {
        ++tested;
        // The text arrives without its CR LF, so it is compared with the bare element.
        return head == "<Result Code=\"0\"/>";
      };
    }
    EXPECT_EQ(c.result, ScanCommandReply(c.reply.data(), c.reply.size(), c.from, test, sink))
        << c.name;
    std::vector<Bytes> want;
    for (const Bytes& frame : c.posted) want.push_back(Posted(frame));
    std::vector<Bytes> got;
    for (const auto& [kind, bytes] : sink.frames) {
      // Command replies hand on binary frames alone, so a text frame that slipped through would be
      // caught here by its kind as well as by its bytes below.
      EXPECT_EQ(kKindBinary, kind) << c.name;
      got.push_back(bytes);
    }
    EXPECT_EQ(want, got) << c.name;
    EXPECT_EQ(c.lines_tested, tested) << c.name;
  }
}

}  // namespace
}  // namespace msgproxy
