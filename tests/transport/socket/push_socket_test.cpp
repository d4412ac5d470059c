/*
 * Runs CPushSocket against a peer on the loopback interface and checks both directions: the frames
 * it hands to its sink, and the bytes its senders put on the wire. The peer writes raw frames, the
 * socket's I/O thread posts them to a recording sink, and a recording owner counts the drops.
 * Because posts and closes come from another thread, tests wait for a count to be reached before
 * they compare contents. The fixture connects before a test body starts, while tests that need a
 * fresh or unconnected socket build their own. Several tests also capture the log, to prove which
 * lines appear and which texts stay out of it.
 */
#include "transport/socket/push_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/text_codecs.h"
#include "log/pax_log.h"
#include "support/loopback_peer.h"
#include "support/settled_log.h"
#include "support/test_support.h"
#include "transport/frame.h"
#include "transport/socket/socket_error.h"

namespace msgproxy {
namespace {

using test::LoopbackListener;
using test::LoopbackPeer;
using test::WaitUntil;

struct Frame {
  int32_t kind;
  std::string bytes;
  bool operator==(const Frame& other) const { return kind == other.kind && bytes == other.bytes; }
};

// Googletest prints a Frame through this operator when a comparison fails. It gives the size
// instead of the bytes, which can be binary and thousands long.
std::ostream& operator<<(std::ostream& out, const Frame& frame) {
  return out << "{" << frame.kind << ", " << frame.bytes.size() << " bytes}";
}

// Keeps every frame handed over.
class RecordingSink final : public IFrameSink {
 public:
  int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bytes are copied, so the record does not depend on the caller's buffer once the call
    // returns.
    frames_.push_back({kind, std::string(reinterpret_cast<const char*>(data), length)});
    return 0;
  }
  // Returns a copy made under the lock, so a test can compare it while the I/O thread may still be
  // posting.
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Frame> frames_;
};

// Counts the closes and notes how many frames had arrived by the first one.
class RecordingOwner final : public ITransportOwner {
 public:
  explicit RecordingOwner(RecordingSink* sink) : sink_(sink) {}
  void OnTransportClose() override {
    if (closes++ == 0) frames_at_close = sink_->Count();
  }
  std::atomic<int> closes{0};
  std::atomic<size_t> frames_at_close{0};

 private:
  RecordingSink* sink_;
};

// A push socket that counts received bytes and can fail its sends on purpose.
class TestPushSocket final : public CPushSocket {
 public:
  // Once this body has finished, the overrides and both atomics are gone, so closing cannot be
  // left to the base class destructor.
  ~TestPushSocket() override { Close(); }  // the I/O thread calls the overrides below
  std::atomic<size_t> received{0};
  std::atomic<bool> fail_sends{false};

 protected:
  int32_t ReceiveRaw(uint8_t* buffer, int32_t length, int32_t flags) override {
    const int32_t got = CPushSocket::ReceiveRaw(buffer, length, flags);
    // Zero and negative results are passed on uncounted; adding -1 cast to size_t would make the
    // total run backwards.
    if (got > 0) received += static_cast<size_t>(got);
    return got;
  }
  int32_t SendRaw(const uint8_t* buffer, int32_t length, int32_t flags) override {
    if (fail_sends) {
      // The error code is set before returning -1 because the socket's log line reports the last
      // socket error, which tests expect as 10054.
      SetLastSocketError(kSockConnectionReset);
      return -1;
    }
    return CPushSocket::SendRaw(buffer, length, flags);
  }
};

// The frame bytes a sink receives for a text frame: checksum, then the text.
Frame TextKind(const std::string& text) {
  // Cuts off the first and the last byte of the wire frame. "D1{ok}" is 9 bytes on the wire, so 7
  // remain: the checksum and the 6 characters.
  const std::vector<uint8_t> frame = TextFrame(text);
  return {kKindText, std::string(frame.begin() + 1, frame.end() - 1)};
}

std::string Bytes(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Gives each test its own connected socket and the peer at the other end. A fatal failure in SetUp
// keeps the test body from running, so bodies can use peer_ without a null check.
class PushSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(1, socket_.Init(&owner_, &sink_, "127.0.0.1", listener_.port()));
    // Connect runs on the same thread before Accept, so it has to succeed while the connection is
    // still waiting to be accepted.
    ASSERT_EQ(1, socket_.Connect());
    peer_ = listener_.Accept();
    ASSERT_NE(nullptr, peer_);
  }

  // Reads exactly `length` bytes from the peer.
  std::string ReadFromPeer(size_t length) {
    std::vector<uint8_t> got;
    // EXPECT is needed here because googletest's ASSERT macros work only in functions that return
    // void. After a short read the caller's comparison reports the mismatch as well.
    EXPECT_TRUE(peer_->ReadExactly(length, &got));
    return Bytes(got);
  }

  // The order of these members matters. Destruction runs in reverse, so the socket closes while
  // the owner and sink it points to still exist, and owner_ needs sink_ to be declared before it.
  LoopbackListener listener_;
  RecordingSink sink_;
  RecordingOwner owner_{&sink_};
  TestPushSocket socket_;
  std::unique_ptr<LoopbackPeer> peer_;
};

// One write carries all three frames, so the socket has to go on parsing after the first frame
// instead of waiting for more data.
TEST_F(PushSocketTest, ThreeFramesInOneSegmentArriveInOrder) {
  const std::string texts[] = {"D1{ok}", "02{ID1|K|1}", "D2{x}"};
  std::string segment;
  for (const auto& text : texts) segment += Bytes(TextFrame(text));
  ASSERT_TRUE(peer_->Write(segment));
  ASSERT_TRUE(WaitUntil([&] { return sink_.Count() == 3; }));
  EXPECT_EQ((std::vector<Frame>{TextKind(texts[0]), TextKind(texts[1]), TextKind(texts[2])}),
            sink_.Frames());
}

TEST_F(PushSocketTest, FrameSplitOverTwoSegmentsIsHandedOverOnce) {
  const std::string frame = Bytes(TextFrame("02{ID1|Key|12345}"));
  const size_t half = frame.size() / 2;
  ASSERT_TRUE(peer_->Write(frame.substr(0, half)));
  // Waiting until the first half has been received keeps the two writes from merging into one
  // receive. The frame has 20 bytes, so each half is 10.
  ASSERT_TRUE(WaitUntil([&] { return socket_.received == half; }));
  EXPECT_EQ(0u, sink_.Count());
  ASSERT_TRUE(peer_->Write(frame.substr(half)));
  ASSERT_TRUE(WaitUntil([&] { return sink_.Count() == 1; }));
  EXPECT_EQ(TextKind("02{ID1|Key|12345}"), sink_.Frames()[0]);
}

TEST_F(PushSocketTest, BinaryFrameIsHandedOverAsKindTwo) {
  const std::vector<uint8_t> frame = BinaryFrame("MsgID=ID1;Token=7\r\n", std::string(5000, 'b'));
  ASSERT_TRUE(peer_->Write(frame));
  ASSERT_TRUE(WaitUntil([&] { return sink_.Count() == 1; }));
  // The sink gets the frame without its kind byte, its four length bytes and its last byte, hence
  // the offsets 5 and 1.
  EXPECT_EQ((Frame{kKindBinary, std::string(frame.begin() + 5, frame.end() - 1)}),
            sink_.Frames()[0]);
}

TEST_F(PushSocketTest, ServerCloseAfterDataDeliversTheDataFirst) {
  // Login is set first so that the check at the end shows the close cleared it.
  socket_.SetLoggedIn(1);
  std::string segment;
  for (const char* text : {"D1{a}", "D2{b}", "D3{c}"}) segment += Bytes(TextFrame(text));
  ASSERT_TRUE(peer_->Write(segment));
  peer_->Close();
  ASSERT_TRUE(WaitUntil([&] { return owner_.closes == 1; }));
  EXPECT_EQ(3u, owner_.frames_at_close.load());
  EXPECT_EQ(0, socket_.IsLoggedIn());
}

// Each way in which the server's side ends the connection.
TEST(PushSocketEndTest, EveryDropClearsLoginAndReachesTheOwnerOnce) {
  const struct {
    // A fatal assertion inside one of these functions leaves just that function; the loop below
    // still goes on with its own checks.
    const char* name;
    std::function<void(LoopbackPeer&, RecordingSink&)> end;
  } cases[] = {
      {"close after the data was read",
       [](LoopbackPeer& peer, RecordingSink& sink) {
         // Usually the socket is drained and waiting when the close arrives (CLOSE rather
         // than a zero-byte receive); either way it must be reported once.
         ASSERT_TRUE(peer.Write(TextFrame("D1{ok}")));
         ASSERT_TRUE(WaitUntil([&] { return sink.Count() == 1; }));
         peer.Close();
       }},
      {"reset", [](LoopbackPeer& peer, RecordingSink&) { peer.Reset(); }},
      {"frame that can never fit the receive buffer",
       [](LoopbackPeer& peer, RecordingSink&) {
         // A binary frame announcing 100000 bytes fills the 65536-byte buffer; the next
         // receive asks for 0 bytes and ends the connection.
         std::vector<uint8_t> start = {kFrameBinary, 0xa0, 0x86, 0x01, 0x00};
         // The length bytes are stored low byte first: a0 86 01 00 is 0x000186a0, or 100000. The
         // 70000 bytes sent exceed the buffer yet leave the announced frame incomplete.
         start.resize(70000, 'x');
         ASSERT_TRUE(peer.Write(start));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh objects per case make the close count start at 0. The socket is declared after the
    // sink and owner it points to, so it is destroyed before them.
    LoopbackListener listener;
    RecordingSink sink;
    RecordingOwner owner(&sink);
    CPushSocket socket;
    ASSERT_EQ(1, socket.Init(&owner, &sink, "127.0.0.1", listener.port()));
    ASSERT_EQ(1, socket.Connect());
    auto peer = listener.Accept();
    ASSERT_NE(nullptr, peer);
    socket.SetLoggedIn(1);
    c.end(*peer, sink);
    // Waits for at least one close, so that a second report fails the exact count below instead of
    // running into the timeout here.
    ASSERT_TRUE(WaitUntil([&] { return owner.closes >= 1; }));
    EXPECT_TRUE(WaitUntil([&] { return socket.IsConnected() == 0; }));
    // An explicit Close after the drop must not add a second report, so the count is checked after
    // it.
    socket.Close();
    EXPECT_EQ(1, owner.closes.load());
    EXPECT_EQ(0, socket.IsLoggedIn());
  }
}

TEST_F(PushSocketTest, OwnerCloseIsNotReportedAsADrop) {
  socket_.Close();
  EXPECT_TRUE(peer_->WaitClosed());
  EXPECT_EQ(0, owner_.closes.load());
  EXPECT_EQ(0, socket_.IsConnected());
}

// Each sender wraps its argument in its own two-character command and braces. The peer reads all
// the frames as one run of bytes, so their order is checked too.
TEST_F(PushSocketTest, SendersWriteTheirCommandTexts) {
  const struct {
    int32_t (CPushSocket::*send)(const std::string&);
    const char* expected;
  } cases[] = {
      {&CPushSocket::SendLogin, "C1{k}"},    {&CPushSocket::SendAlive, "C2{k}"},
      {&CPushSocket::SendLogout, "C3{k}"},   {&CPushSocket::SendRef, "C4{k}"},
      {&CPushSocket::SendTag, "C5{k}"},      {&CPushSocket::SendRef2, "C7{k}"},
      {&CPushSocket::SendLoginNew, "CL{k}"}, {&CPushSocket::SendChallengeReply, "CR{k}"},
  };
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_EQ(1, (socket_.*c.send)("k")) << c.expected;
    expected += Bytes(TextFrame(c.expected));
  }
  EXPECT_EQ(expected, ReadFromPeer(expected.size()));
}

TEST_F(PushSocketTest, TextLongerThan1021BytesIsRefusedAndTheConnectionStays) {
  // The command adds 4 characters, "C2{" and "}", so 1022 becomes 1026 here and 1018 becomes 1022
  // below; both exceed 1021.
  EXPECT_EQ(0, socket_.SendAlive(std::string(1022, 'a')));
  EXPECT_EQ(0, socket_.SendAlive(std::string(1018, 'a')));  // a command text of 1022 bytes
  EXPECT_EQ(1, socket_.IsConnected());
  // 1017 bytes make a command text of exactly 1021 bytes: the largest that goes out.
  const std::string longest(1017, 'b');
  EXPECT_EQ(1, socket_.SendAlive(longest));
  EXPECT_EQ(1, socket_.SendAlive("k"));
  const std::string expected = Bytes(TextFrame("C2{" + longest + "}")) + Bytes(TextFrame("C2{k}"));
  // Framing adds 3 bytes: 1021 + 3 = 1024 for the longest text, and 5 + 3 = 8 for "C2{k}". Any
  // bytes sent for the refused texts would come first and spoil the comparison.
  EXPECT_EQ(1024u + 8u, expected.size());
  EXPECT_EQ(expected, ReadFromPeer(expected.size()));
}

TEST_F(PushSocketTest, FailedSendClosesAndRefSendersLogIt) {
  const struct {
    int32_t (CPushSocket::*send)(const std::string&);
    const char* text;
    bool logs;
  } cases[] = {
      {&CPushSocket::SendRef, "+ID1|IBM", true},
      {&CPushSocket::SendRef2, "-ID2|K2", true},
      {&CPushSocket::SendAlive, "alive-text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The fixture's connection serves the first case. Each case ends by resetting peer_, so the
    // following one reconnects the same socket without another Init.
    if (!peer_) {
      ASSERT_EQ(1, socket_.Connect());
      peer_ = listener_.Accept();
      ASSERT_NE(nullptr, peer_);
    }
    test::LogCapture log;
    socket_.fail_sends = true;
    EXPECT_EQ(0, (socket_.*c.send)(c.text));
    socket_.fail_sends = false;
    const std::string line = std::string("PushSocket Ref Error: Last error=10054 ID=") + c.text;
    EXPECT_EQ(c.logs ? 1u : 0u, test::SettledCount(log, line));
    EXPECT_EQ(0, socket_.IsConnected());
    EXPECT_TRUE(peer_->WaitClosed());  // the sender closed the connection
    peer_.reset();
  }
  // A close made by a failing sender counts as the socket's own, so the owner hears of none of the
  // three.
  EXPECT_EQ(0, owner_.closes.load());
}

TEST_F(PushSocketTest, SendRefOnAResetConnectionLogsTheSocketError) {
  peer_->Reset();
  // Lets the I/O thread notice the reset first, so SendRef runs on a connection that has already
  // ended. The log capture starts after that and covers the send itself.
  ASSERT_TRUE(WaitUntil([&] { return owner_.closes == 1; }));
  test::LogCapture log;
  EXPECT_EQ(0, socket_.SendRef("+ID1|IBM"));
  EXPECT_EQ(1u, test::SettledCount(log, "PushSocket Ref Error: Last error=10054 ID=+ID1|IBM"));
  EXPECT_EQ(1u, test::SettledCount(log, "CSocketThdObj: Send Error nRetVal = -1"));
}

TEST_F(PushSocketTest, OrdersArriveByteExactAndTheLogKeepsOnlyTheirFixedFields) {
  // The %d is deliberate data: it must reach the peer and the log unchanged, which fails if the
  // header is ever used as a format string.
  const std::string header = "MsgID=ID1;Token=7;API=Q;BinLen=%d;Timeout=30;Pass=hunter2\r\n";
  // Frames of up to 4096 bytes are built in the fixed area, larger ones in a heap block.
  const size_t fits = 4096 - 7 - header.size();
  for (size_t length : {size_t{0}, size_t{10}, fits, fits + 1, size_t{100000}}) {
    SCOPED_TRACE(length);
    std::string data(length, '\0');
    // A repeating alphabet makes lost or shifted bytes visible and gives the log searches below a
    // recognisable text.
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>('a' + i % 26);
    const std::vector<uint8_t> frame = BinaryFrame(header, data);
    test::LogCapture log;
    ASSERT_EQ(
        1, socket_.SendOrder(header, reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    EXPECT_EQ(Bytes(frame), ReadFromPeer(frame.size()));
    // The line lists five of the six header pairs; pairs=1 matches the one left out, Pass. The
    // data appears as a byte count alone.
    EXPECT_EQ(1u, test::SettledCount(log, "PushSocket SendOrder MsgID=ID1;Token=7;API=Q;BinLen=%d;"
                                          "Timeout=30 pairs=1 data=" +
                                              std::to_string(length) + " bytes"));
    EXPECT_EQ(0u, log.Count("hunter2"));
    // The first 40 Base64 characters stand for the first 30 bytes of the frame, enough to spot a
    // frame logged in encoded form.
    EXPECT_EQ(0u, log.Count(Base64Encode(Bytes(frame)).substr(0, 40)));
    if (length > 0) {
      EXPECT_EQ(0u, log.Count(data.substr(0, std::min<size_t>(length, 26))));
    }
  }
}

TEST_F(PushSocketTest, OrderIsNotLoggedWhenInformationLinesAreOff) {
  const std::string header = "MsgID=ID1;Token=8;API=Q;BinLen=3;Timeout=30\r\n";
  const std::vector<uint8_t> frame = BinaryFrame(header, "abc");
  test::LogCapture log;
  CPaxLog::Instance().SetInfoEnabled(false);
  const int32_t sent = socket_.SendOrder(header, reinterpret_cast<const uint8_t*>("abc"), 3);
  // The switch belongs to the shared log instance, so it is turned back on before any check; left
  // off, it would affect later tests.
  CPaxLog::Instance().SetInfoEnabled(true);
  EXPECT_EQ(1, sent);
  EXPECT_EQ(Bytes(frame), ReadFromPeer(frame.size()));
  EXPECT_EQ(0u, test::SettledCount(log, "PushSocket SendOrder"));
}

TEST_F(PushSocketTest, OrderWithoutDataBytesIsRefused) {
  // A null pointer with a length of 5 is refused with 0, and the refusal must not cost the
  // connection.
  EXPECT_EQ(0, socket_.SendOrder("MsgID=ID1\r\n", nullptr, 5));
  EXPECT_EQ(1, socket_.IsConnected());
}

TEST_F(PushSocketTest, NewConnectionStartsWithAnEmptyReceiveBuffer) {
  // The start of a binary frame that never completes on the first connection ...
  const std::vector<uint8_t> start = {kFrameBinary, 100, 0, 0, 0, 'x', 'y'};
  ASSERT_TRUE(peer_->Write(start));
  // All 7 bytes have to be received before reconnecting, or there would be no leftover to test.
  // The frame announces 100 bytes, so the 9 bytes of the next "D1{ok}" frame would vanish into it
  // if the buffer were kept.
  ASSERT_TRUE(WaitUntil([&] { return socket_.received == start.size(); }));
  // ... must not swallow the frames of the next one.
  ASSERT_EQ(1, socket_.Connect());
  auto next = listener_.Accept();
  ASSERT_NE(nullptr, next);
  ASSERT_TRUE(next->Write(TextFrame("D1{ok}")));
  ASSERT_TRUE(WaitUntil([&] { return sink_.Count() == 1; }));
  EXPECT_EQ(TextKind("D1{ok}"), sink_.Frames()[0]);
  // Connecting again replaces the old connection without telling the owner of a drop.
  EXPECT_EQ(0, owner_.closes.load());
}

// A binary frame that can never fit the receive buffer would hold every later byte until the
// buffer filled up: the connection ends at once, after the frames before it.
TEST_F(PushSocketTest, BinaryFrameThatCanNeverFitEndsTheConnectionAtOnce) {
  socket_.SetLoggedIn(1);
  test::LogCapture log;
  std::string stream = Bytes(TextFrame("D2{before}"));
  // After the kind byte, ff ff ff 7f is 0x7fffffff, low byte first: 2147483647, the L in the log
  // line. The valid frame appended below must never reach the sink.
  stream += std::string("\x04\xff\xff\xff\x7f", 5) + std::string(100, 'x');
  stream += Bytes(TextFrame("D2{after}"));
  ASSERT_TRUE(peer_->Write(stream));
  ASSERT_TRUE(WaitUntil([&] { return owner_.closes == 1; }));
  EXPECT_EQ((std::vector<Frame>{TextKind("D2{before}")}), sink_.Frames());
  EXPECT_EQ(0, socket_.IsLoggedIn());
  EXPECT_EQ(0, socket_.IsConnected());
  // The expected text stops after the colon because the port differs from run to run.
  EXPECT_EQ(1u, test::SettledCount(log,
                                   "PushSocket Frame Error: a binary frame of L=2147483647 "
                                   "cannot fit the 65536-byte receive buffer, connection "
                                   "ended (127.0.0.1:"));
}

// The socket has had neither Init nor Connect, so Close must cope without an owner, a sink or a
// connection, and a second call must change nothing.
TEST(PushSocketCloseTest, CloseWithoutConnectionIsHarmless) {
  CPushSocket socket;
  socket.Close();
  socket.Close();
  EXPECT_EQ(0, socket.IsConnected());
  EXPECT_EQ(0, socket.IsLoggedIn());
}

}  // namespace
}  // namespace msgproxy
