#include "transport/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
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

Bytes Filler(size_t n, uint8_t byte = 'g') { return Bytes(n, byte); }

// What the scanner hands over for a text frame and a binary frame.
Bytes TextPayload(const Bytes& frame) { return Bytes(frame.begin() + 1, frame.end() - 1); }
Bytes BinaryPayload(const Bytes& frame) { return Bytes(frame.begin() + 5, frame.end() - 1); }

// A short command text whose checksum is `target` (searched, so the test states the intent).
std::string TextWithChecksum(uint8_t target) {
  for (int repeat = 0; repeat < 8; ++repeat) {
    for (char last = '0'; last <= 'z'; ++last) {
      std::string text(1, 'T');
      text.append(repeat, '~').push_back(last);
      if (FrameChecksum(reinterpret_cast<const uint8_t*>(text.data()), text.size()) == target) {
        return text;
      }
    }
  }
  ADD_FAILURE() << "no text with checksum " << int{target};
  return "";
}

// The header of a binary frame that claims `length` bytes after offset 5 and never completes.
Bytes BinaryStart(uint32_t length) {
  return {kFrameBinary, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

struct Posted {
  int32_t kind;
  Bytes bytes;
  bool operator==(const Posted&) const = default;
};

// Records every frame; checks that each lies inside the buffer that was scanned.
class RecordingSink : public IFrameSink {
 public:
  int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) override {
    if (data < lo_ || length > static_cast<size_t>(hi_ - data)) {
      ADD_FAILURE() << "frame of " << length << " bytes outside the scanned buffer";
      return 1;
    }
    posted_.push_back({kind, Bytes(data, data + length)});
    return 1;
  }
  void Bound(const uint8_t* lo, const uint8_t* hi) {
    lo_ = lo;
    hi_ = hi;
  }
  std::vector<Posted> posted_;

 private:
  const uint8_t* lo_ = nullptr;
  const uint8_t* hi_ = nullptr;
};

// A receive buffer of the transports' size, fed the way a receiving socket feeds it.
class Receiver {
 public:
  explicit Receiver(ScanPolicy policy)
      : policy_(policy), buffer_(std::make_unique<uint8_t[]>(kReceiveBufferSize)) {}

  void Feed(const Bytes& chunk) {
    size_t done = 0;
    while (done < chunk.size()) {
      const size_t room = std::min(kReceiveBufferSize - fill_, kMaxReceiveChunk);
      ASSERT_GT(room, 0u) << "receive buffer full";
      const size_t n = std::min(room, chunk.size() - done);
      std::memcpy(buffer_.get() + fill_, chunk.data() + done, n);
      fill_ += n;
      done += n;
      sink_.Bound(buffer_.get(), buffer_.get() + fill_);
      const size_t before = sink_.posted_.size();
      ScanResult result = ScanFrames(buffer_.get(), fill_, policy_, sink_);
      EXPECT_EQ(result.frames, sink_.posted_.size() - before);
      ASSERT_LE(result.fill, fill_);
      fill_ = result.fill;
    }
  }
  size_t fill() const { return fill_; }
  Bytes held() const { return Bytes(buffer_.get(), buffer_.get() + fill_); }
  const std::vector<Posted>& posted() const { return sink_.posted_; }

 private:
  ScanPolicy policy_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t fill_ = 0;
  RecordingSink sink_;
};

constexpr ScanPolicy kPolicies[] = {ScanPolicy::kPushSocket, ScanPolicy::kPullChannel,
                                    ScanPolicy::kHttpSocket};
constexpr size_t kPush = 0, kPull = 1, kHttp = 2;  // index of each policy in kPolicies

template <typename T>
std::array<T, 3> All(T value) {
  return {value, value, value};
}

struct Step {
  Bytes chunk;
  std::array<size_t, 3> frames_after;  // frames handed over so far, per policy
  std::array<size_t, 3> fill_after;    // bytes held afterwards, per policy
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::array<std::vector<Posted>, 3> frames;  // everything handed over, in order, per policy
};

std::vector<Case> Cases() {
  const Bytes alive = TextFrame("C2{a}");
  const Bytes d1 = TextFrame("D1{ok}");
  const Bytes tick = TextFrame("02ID1     20240102");
  const Bytes cs2 = TextFrame(TextWithChecksum(0x02));
  const Bytes cs3 = TextFrame(TextWithChecksum(0x03));
  const Bytes cs4 = TextFrame(TextWithChecksum(0x04));
  const Bytes max_text = TextFrame(std::string(kMaxFrameText, 'x'));
  const Bytes over_text = TextFrame(std::string(kMaxFrameText + 1, 'x'));
  const Bytes long_text = TextFrame(std::string(1500, 'y'));
  const std::string raw("\x02\x03\x04\x00\xff", 5);
  const Bytes answer = BinaryFrame("MsgID=ID1;Token=7;API=Q;BinLen=5\r\n", raw);
  Bytes bad_end = BinaryFrame("MsgID=ID1\r\n", "xyz");
  bad_end.back() = 'z';
  const Bytes big_answer = BinaryFrame("MsgID=ID1;BinLen=4990\r\n", std::string(4990, 'r'));
  const Bytes half_third(tick.begin(), tick.begin() + 7);
  const Bytes rest_third(tick.begin() + 7, tick.end());
  const Bytes answer_head(answer.begin(), answer.begin() + 3);
  const Bytes answer_tail(answer.begin() + 3, answer.end());
  const Bytes big_head(big_answer.begin(), big_answer.begin() + 4500);
  const Bytes big_tail(big_answer.begin() + 4500, big_answer.end());

  using F = std::vector<Posted>;
  const auto n = All<size_t>;
  const auto same = All<F>;
  return {
      {"checksum bytes that look like markers",
       {{Cat({cs2, cs3, cs4}), n(3), n(0)}},
       same({{kKindText, TextPayload(cs2)},
             {kKindText, TextPayload(cs3)},
             {kKindText, TextPayload(cs4)}})},
      {"text frame of exactly 1024 bytes",
       {{max_text, n(1), n(0)}},
       same({{kKindText, TextPayload(max_text)}})},
      {"text frame of 1025 bytes is dropped",
       {{Cat({over_text, alive}), n(1), n(0)}},
       same({{kKindText, TextPayload(alive)}})},
      {"1100 bytes without an end marker empty the buffer",
       {{Cat({{kFrameText}, Filler(1099)}), n(0), n(0)}},
       same({})},
      {"1100 bytes without any marker empty the buffer", {{Filler(1100), n(0), n(0)}}, same({})},
      {"1023 bytes without an end marker are kept",
       {{Cat({{kFrameText}, Filler(1022)}), n(0), n(1023)}, {alive, n(1), n(0)}},
       same({{kKindText, TextPayload(alive)}})},
      {"two frames and half a third",
       {{Cat({alive, d1, half_third}), n(2), n(half_third.size())}, {rest_third, n(3), n(0)}},
       same({{kKindText, TextPayload(alive)},
             {kKindText, TextPayload(d1)},
             {kKindText, TextPayload(tick)}})},
      {"binary frame complete",
       {{answer, n(1), n(0)}},
       same({{kKindBinary, BinaryPayload(answer)}})},
      {"binary frame split after three bytes",
       {{answer_head, n(0), n(3)}, {answer_tail, n(1), n(0)}},
       same({{kKindBinary, BinaryPayload(answer)}})},
      // The HTTP socket gives up an open binary frame at 4096 bytes; the others keep it.
      {"binary frame of 5000 bytes split after 4500",
       {{big_head, n(0), {4500, 4500, 0}}, {big_tail, {1, 1, 0}, {0, 0, 520}}},
       {F{{kKindBinary, BinaryPayload(big_answer)}}, F{{kKindBinary, BinaryPayload(big_answer)}},
        F{}}},
      {"binary frame without its end marker is removed",
       {{Cat({bad_end, alive}), n(1), n(0)}},
       same({{kKindText, TextPayload(alive)}})},
      {"binary length 0xFFFFFFFF does not wrap",
       {{Cat({BinaryStart(0xFFFFFFFF), Of("abc"), {kFrameEnd}}), n(0), n(9)}},
       same({})},
      {"binary length 0xFFFFFFFA does not wrap",
       {{Cat({BinaryStart(0xFFFFFFFA), {0, kFrameEnd}}), n(0), n(7)}},
       same({})},
      {"binary length near 2^32 behind a good frame",
       {{Cat({alive, BinaryStart(0xFFFFFFF0), Of("q")}), n(1), n(6)}},
       same({{kKindText, TextPayload(alive)}})},
      {"binary length near 2^32 with 5000 bytes behind it",
       {{Cat({BinaryStart(0xFFFFFFF0), Filler(5000)}), n(0), {5005, 5005, 0}}},
       same({})},
      {"frame behind 20 bytes of garbage is handed over once",
       {{Cat({Filler(20), alive}), n(1), n(0)}, {d1, n(2), n(0)}},
       same({{kKindText, TextPayload(alive)}, {kKindText, TextPayload(d1)}})},
      {"garbage behind the last frame stays",
       {{Cat({Filler(20), alive, Filler(5)}), n(1), n(5)}, {d1, n(2), n(0)}},
       same({{kKindText, TextPayload(alive)}, {kKindText, TextPayload(d1)}})},
      {"1500-byte text frame between two good frames",
       {{Cat({alive, long_text, d1}), n(2), n(0)}},
       same({{kKindText, TextPayload(alive)}, {kKindText, TextPayload(d1)}})},
      {"empty text frame", {{TextFrame(""), n(1), n(0)}}, same({{kKindText, {0x00}}})},
  };
}

class ScanFramesTest : public ::testing::TestWithParam<size_t> {
 protected:
  ScanPolicy policy() const { return kPolicies[GetParam()]; }
};

TEST_P(ScanFramesTest, Cases) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Receiver receiver(policy());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("after step " + std::to_string(i));
      receiver.Feed(c.steps[i].chunk);
      EXPECT_EQ(receiver.posted().size(), c.steps[i].frames_after[GetParam()]);
      EXPECT_EQ(receiver.fill(), c.steps[i].fill_after[GetParam()]);
    }
    EXPECT_EQ(receiver.posted(), c.frames[GetParam()]);
  }
}

// One stream of every kind of frame, cut in two at every byte and fed one byte at a time:
// always the same frames, each once.
TEST_P(ScanFramesTest, StreamSplitAtEveryByte) {
  const Bytes stream = Cat({TextFrame(TextWithChecksum(0x02)), TextFrame(TextWithChecksum(0x03)),
                            Filler(3), BinaryFrame("API=Q\r\n", std::string("\x03\x02\x04", 3)),
                            TextFrame(TextWithChecksum(0x04)), TextFrame("C2{a}")});
  Receiver whole(policy());
  whole.Feed(stream);
  ASSERT_EQ(whole.posted().size(), 5u);
  ASSERT_EQ(whole.fill(), 0u);
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Receiver receiver(policy());
    receiver.Feed(Bytes(stream.begin(), stream.begin() + cut));
    receiver.Feed(Bytes(stream.begin() + cut, stream.end()));
    EXPECT_EQ(receiver.posted(), whole.posted());
    EXPECT_EQ(receiver.fill(), 0u);
  }
  Receiver bytewise(policy());
  for (uint8_t byte : stream) bytewise.Feed({byte});
  EXPECT_EQ(bytewise.posted(), whole.posted());
  EXPECT_EQ(bytewise.fill(), 0u);
}

// Many frames in one receive reach the sink in runs, in stream order and with their bytes,
// also across a text frame of more than 1024 bytes that is dropped in the middle of the scan.
TEST_P(ScanFramesTest, ManyFramesInOneReceiveKeepTheirOrderAndBytes) {
  std::vector<Bytes> parts;
  std::vector<Posted> expected;
  for (int i = 0; i < 1300; ++i) {
    if (i == 700) {
      Bytes oversize(1100, 'o');
      oversize.front() = kFrameText;
      oversize.back() = kFrameEnd;
      parts.push_back(oversize);
    }
    const Bytes frame = TextFrame("C2{" + std::to_string(i) + "}");
    parts.push_back(frame);
    expected.push_back({kKindText, Bytes(frame.begin() + 1, frame.end() - 1)});
  }
  Bytes stream;
  for (const Bytes& part : parts) stream.insert(stream.end(), part.begin(), part.end());
  Receiver receiver(policy());
  receiver.Feed(stream);
  EXPECT_EQ(receiver.posted(), expected);
  EXPECT_EQ(receiver.fill(), 0u);
}

// The scanner skips plain bytes several at a time (sixteen, then eight): markers at every
// offset of a vector and of a word, and marker values in the text, are still found exactly
// where they are.
TEST_P(ScanFramesTest, MarkersAtEveryOffsetAreFound) {
  for (size_t lead = 0; lead < 49; ++lead) {
    SCOPED_TRACE("lead " + std::to_string(lead));
    const Bytes first = TextFrame(std::string(lead, 'a') + "C2{x}");
    const Bytes second = TextFrame(TextWithChecksum(0x04));
    const Bytes binary = BinaryFrame("API=Q\r\n", std::string(lead, '\x01'));
    Bytes stream = Filler(lead);
    for (const Bytes* part : {&first, &second, &binary}) {
      stream.insert(stream.end(), part->begin(), part->end());
    }
    Receiver receiver(policy());
    receiver.Feed(stream);
    ASSERT_EQ(receiver.posted().size(), 3u);
    EXPECT_EQ(receiver.posted()[0].bytes, Bytes(first.begin() + 1, first.end() - 1));
    EXPECT_EQ(receiver.posted()[1].bytes, Bytes(second.begin() + 1, second.end() - 1));
    EXPECT_EQ(receiver.posted()[2].kind, kKindBinary);
    EXPECT_EQ(receiver.fill(), 0u);
  }
}

// A binary frame longer than 1024 bytes arriving in small pieces: the push socket and the pull
// channels keep the open binary frame however long it grows; the HTTP socket until 4096 bytes.
TEST_P(ScanFramesTest, OpenBinaryFrameIsKeptByPolicy) {
  const Bytes frame = BinaryFrame("MsgID=ID1\r\n", std::string(3000, 'r'));
  Receiver receiver(policy());
  for (size_t done = 0; done < frame.size(); done += 100) {
    receiver.Feed(Bytes(frame.begin() + done, frame.begin() + std::min(frame.size(), done + 100)));
  }
  ASSERT_EQ(receiver.posted().size(), 1u);
  EXPECT_EQ(receiver.posted()[0], (Posted{kKindBinary, BinaryPayload(frame)}));
  EXPECT_EQ(receiver.fill(), 0u);
}

// A binary frame whose length can never fit a receive buffer is told at once, after the frames
// before it; one that fits is waited for as before.
TEST_P(ScanFramesTest, BinaryFrameThatCanNeverFitIsTold) {
  const Bytes first = TextFrame("D2123456");
  struct Case {
    uint32_t length;  // L
    bool impossible;
  } cases[] = {{0x7fffffff, true}, {0xffffffff, true}, {65531, true}, {65530, false}, {100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes stream = first;
    const Bytes start = BinaryStart(c.length);
    stream.insert(stream.end(), start.begin(), start.end());
    stream.insert(stream.end(), 20, 'x');
    std::vector<uint8_t> buffer(stream.begin(), stream.end());
    RecordingSink sink;
    sink.Bound(buffer.data(), buffer.data() + buffer.size());
    const ScanResult result = ScanFrames(buffer.data(), buffer.size(), policy(), sink);
    ASSERT_EQ(1u, sink.posted_.size());
    EXPECT_EQ(c.impossible, result.impossible_binary);
    EXPECT_EQ(c.impossible ? c.length : 0u, result.impossible_length);
    EXPECT_EQ(start.size() + 20, result.fill);  // the frame's start stays at the front
  }
}

std::string PolicyName(const ::testing::TestParamInfo<size_t>& info) {
  constexpr const char* kNames[] = {"PushSocket", "PullChannel", "HttpSocket"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Policies, ScanFramesTest, ::testing::Values(kPush, kPull, kHttp),
                         PolicyName);

TEST(FrameEncodeTest, ChecksumOfAbc) {
  EXPECT_EQ(FrameChecksum(reinterpret_cast<const uint8_t*>("abc"), 3), 0x26);
  EXPECT_EQ(FrameChecksum(nullptr, 0), 0);
  const uint8_t wraps[] = {0xff, 0x02};
  EXPECT_EQ(FrameChecksum(wraps, 2), 0x01);
}

// The checksum adds many bytes at a time: it equals the plain byte sum for every length and
// start (bytes of 0xff make every lane wrap), and for bytes near the marker values.
TEST(FrameEncodeTest, ChecksumMatchesThePlainSumAtEveryLengthAndOffset) {
  std::vector<uint8_t> bytes(200);
  uint32_t seed = 12345;
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  const std::vector<uint8_t> ones(200, 0xff);
  const std::vector<const std::vector<uint8_t>*> inputs = {&bytes, &ones};
  for (const std::vector<uint8_t>* data : inputs) {
    for (size_t start = 0; start < 17; ++start) {
      for (size_t length = 0; start + length <= data->size(); ++length) {
        uint32_t plain = 0;
        for (size_t i = 0; i < length; ++i) plain += (*data)[start + i];
        ASSERT_EQ(FrameChecksum(data->data() + start, length), static_cast<uint8_t>(plain))
            << "start " << start << " length " << length;
      }
    }
  }
}

TEST(FrameEncodeTest, TextFrameBytes) {
  struct {
    std::string_view text;
    Bytes frame;
  } cases[] = {
      // The keep-alive of a one-character access text: eight bytes in all.
      {"C2{a}", {0x02, 0xce, 'C', '2', '{', 'a', '}', 0x03}},
      {"abc", {0x02, 0x26, 'a', 'b', 'c', 0x03}},
      {std::string_view(), {0x02, 0x00, 0x03}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(TextFrame(c.text), c.frame);
    uint8_t out[kMaxTextFrame];
    ASSERT_EQ(EncodeTextFrame(c.text, out), c.text.size() + 3);
    EXPECT_EQ(Bytes(out, out + c.text.size() + 3), c.frame);
  }
}

TEST(FrameEncodeTest, BinaryFrameBytes) {
  const uint8_t raw[] = {0x01, 0x03};
  uint8_t out[16];
  ASSERT_EQ(EncodeBinaryFrame("H\r\n", raw, 2, out), 12u);
  // L = 1 + 3 + 2; checksum = 'H' + CR + LF + 1 + 3 = 0x48 + 0x0d + 0x0a + 0x04 = 0x63.
  const Bytes expected = {0x04, 0x06, 0x00, 0x00, 0x00, 0x63, 'H', '\r', '\n', 0x01, 0x03, 0x03};
  EXPECT_EQ(Bytes(out, out + 12), expected);
  EXPECT_EQ(BinaryFrame("H\r\n", std::string_view("\x01\x03", 2)), expected);
  // Neither part needs to exist.
  EXPECT_EQ(BinaryFrame(std::string_view(), std::string_view()),
            (Bytes{0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03}));
  ASSERT_EQ(EncodeBinaryFrame(std::string_view(), nullptr, 0, out), 7u);
}

TEST(FrameEncodeTest, EncodedFramesScanBackToTheirPayload) {
  const Bytes text = TextFrame("C4{+ID1|KEY}");
  const Bytes binary = BinaryFrame("MsgID=ID1;Token=7\r\n", std::string(300, '\x04'));
  Receiver receiver(ScanPolicy::kPushSocket);
  receiver.Feed(Cat({text, binary}));
  ASSERT_EQ(receiver.posted().size(), 2u);
  EXPECT_EQ(receiver.posted()[0].bytes, Cat({{text[1]}, Of("C4{+ID1|KEY}")}));
  const Bytes& answer = receiver.posted()[1].bytes;
  ASSERT_EQ(answer.size(), 1u + 19 + 300);
  EXPECT_EQ(answer[0], FrameChecksum(answer.data() + 1, answer.size() - 1));
}

}  // namespace
}  // namespace msgproxy
