/*
 * Runs CSocketThdObj against real loopback connections and checks connecting, queued sending,
 * event dispatch and closing. A test connects a RecordingSocket, through ConnectTo or by calling
 * Init and Connect itself, then accepts the other end from a listener and plays the peer. The
 * socket's I/O thread calls the handlers, which store events and bytes under a mutex, while the
 * test thread polls copies of them with WaitUntil. Tests that compare the complete event list read
 * it after Close.
 */
#include "transport/socket/socket_thd_obj.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/short_slice.h"
#include "support/loopback_peer.h"
#include "support/settled_log.h"
#include "support/test_support.h"
#include "transport/socket/resolver.h"
#include "transport/socket/socket_error.h"

namespace msgproxy {
namespace {

using test::LoopbackListener;
using test::LoopbackPeer;
using test::WaitUntil;

// Answers every lookup with a fixed result and counts the lookups.
class FakeResolver final : public IHostResolver {
 public:
  explicit FakeResolver(int32_t result, uint32_t address = 0)
      : result_(result), address_(address) {}
  // A result of 0 leaves *address untouched, so the caller has to go by the return value.
  int32_t ResolveIpv4(const std::string& host, uint32_t* address) override {
    hosts.push_back(host);
    if (result_) *address = address_;
    return result_;
  }
  std::vector<std::string> hosts;

 private:
  int32_t result_;
  uint32_t address_;
};

// The system resolver, counted.
class CountingResolver final : public IHostResolver {
 public:
  int32_t ResolveIpv4(const std::string& host, uint32_t* address) override {
    ++calls;
    return system_.ResolveIpv4(host, address);
  }
  int calls = 0;

 private:
  CSystemResolver system_;
};

// Records the handlers that the I/O thread calls.
class RecordingSocket final : public CSocketThdObj {
 public:
  // Close has to run here, while the mutex, the lists and the overrides still exist. By the time
  // the base destructor runs, the members are gone and calls no longer reach this class's
  // handlers.
  ~RecordingSocket() override { Close(); }

  // The two switches are plain bools that the I/O thread reads without a lock, so a test sets them
  // before it connects.
  bool read_on_receive = true;    // receive the data (re-enables READ), else leave it
  bool close_on_receive = false;  // set the close flag in OnReceive
  // The slice the I/O thread runs with (ThreadSlice), as OnReceive last saw it; -1 before.
  std::atomic<int64_t> receive_slice_ns{-1};

  // Returns a copy made under the lock, so the caller can compare it while the I/O thread goes on
  // appending.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 protected:
  // The close flag does not cut the call short: with close_on_receive set, the data is still
  // received before the handler returns.
  void OnReceive(int32_t, int32_t* close_flag) override {
    Record("read");
    // ThreadSlice has to be asked on the I/O thread itself, hence here and not in the test.
    receive_slice_ns = ThreadSlice().count();
    *close_flag = close_on_receive ? 1 : 0;
    if (!read_on_receive) return;
    uint8_t buffer[4096];
    int32_t got;
    // Reads until ReceiveRaw gives 0 or less; 100000 bytes need at least 25 rounds of this buffer.
    // The lock is taken for one piece at a time, so Received() can return part of a text and tests
    // wait for the full size.
    while ((got = ReceiveRaw(buffer, sizeof(buffer), 0)) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(got));
    }
  }
  // The error becomes part of the event text: an orderly shutdown by the peer gives "close:0", a
  // reset "close:10054".
  void OnClose(int32_t error, int32_t* close_flag) override {
    Record("close:" + std::to_string(error));
    *close_flag = 0;
  }

 private:
  void Record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  // Guards events_ and received_, which the I/O thread writes and the test thread reads.
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::string received_;
};

// The count includes "." and ".." and the descriptor that opendir holds itself, so only the
// difference between two calls means anything.
size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

class SocketThdObjTest : public ::testing::Test {
 protected:
  // Connects `socket` to the listener at `host` and accepts the peer.
  std::unique_ptr<LoopbackPeer> ConnectTo(CSocketThdObj& socket, const std::string& host,
                                          LoopbackListener& listener) {
    // Any failure gives nullptr, which is why callers assert on the peer before they use the
    // socket.
    if (!socket.Init(host, listener.port())) return nullptr;
    if (!socket.Connect()) return nullptr;
    // Accepting after Connect has returned works because the kernel completes the handshake for a
    // listening socket on its own.
    return listener.Accept();
  }

  LoopbackListener listener_;
};

TEST_F(SocketThdObjTest, StartupSocketsSucceeds) { EXPECT_EQ(1, CSocketThdObj::StartupSockets()); }

TEST(SocketErrorTest, ErrnoValuesMapOntoSocketErrors) {
  const struct {
    int err;
    int32_t expected;
  } cases[] = {
      {0, 0},
      {EAGAIN, kSockWouldBlock},
      {EINPROGRESS, kSockWouldBlock},
      {EADDRNOTAVAIL, kSockAddressNotAvailable},
      {ETIMEDOUT, kSockTimedOut},
      {ECONNREFUSED, kSockConnectionRefused},
      {ECONNRESET, kSockConnectionReset},
      {EPIPE, kSockConnectionReset},
      {ENOTCONN, kSockNotConnected},
      {EBADF, kSockBadHandle},
      {ENOENT, ENOENT},  // no socket meaning: unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, SocketErrorFromErrno(c.err)) << "errno " << c.err;
  }
  // The table compares only with the constants, so a renumbered constant would still pass it.
  // These lines pin the numbers themselves.
  EXPECT_EQ(10035, kSockWouldBlock);
  EXPECT_EQ(10049, kSockAddressNotAvailable);
  EXPECT_EQ(10054, kSockConnectionReset);
  EXPECT_EQ(10060, kSockTimedOut);
  EXPECT_EQ(10061, kSockConnectionRefused);
}

TEST_F(SocketThdObjTest, DottedAddressConnectsWithoutLookup) {
  // A lookup through this resolver would fail, so the connection can succeed only if the dotted
  // address is used as it stands.
  FakeResolver resolver(0);
  RecordingSocket socket;
  // The socket is given only an address, so the resolver is declared before it and destroyed after
  // it.
  socket.SetResolver(&resolver);
  auto peer = ConnectTo(socket, "127.0.0.1", listener_);
  ASSERT_NE(nullptr, peer);
  EXPECT_EQ(1, socket.IsConnected());
  EXPECT_EQ(0, socket.GetLastError());
  EXPECT_TRUE(resolver.hosts.empty());
}

TEST_F(SocketThdObjTest, LocalhostConnectsThroughTheLookup) {
  CountingResolver resolver;
  RecordingSocket socket;
  socket.SetResolver(&resolver);
  auto peer = ConnectTo(socket, "localhost", listener_);
  ASSERT_NE(nullptr, peer);
  EXPECT_EQ(1, socket.IsConnected());
  EXPECT_EQ(1, resolver.calls);
}

TEST_F(SocketThdObjTest, UnusableAddressFailsWith10049WithoutSocket) {
  const struct {
    const char* host;
    int32_t resolves;
    size_t lookups;
  } cases[] = {
      {"no-such-host.invalid", 0, 1},  // the lookup fails
      {"zero-address.invalid", 1, 1},  // the lookup gives address 0
      {"0.0.0.0", 0, 0},               // a dotted address of 0
  };
  for (const auto& c : cases) {
    FakeResolver resolver(c.resolves, 0);
    RecordingSocket socket;
    socket.SetResolver(&resolver);
    ASSERT_EQ(1, socket.Init(c.host, listener_.port()));
    // Counted after Init, so the comparison covers Connect alone: equal counts mean that the
    // failed attempt left no descriptor open.
    const size_t before = OpenDescriptors();
    EXPECT_EQ(0, socket.Connect()) << c.host;
    EXPECT_EQ(kSockAddressNotAvailable, socket.GetLastError()) << c.host;
    EXPECT_EQ(before, OpenDescriptors()) << c.host;
    EXPECT_EQ(c.lookups, resolver.hosts.size()) << c.host;
    EXPECT_EQ(0, socket.IsConnected());
  }
}

TEST_F(SocketThdObjTest, RefusedConnectionFailsWith10061) {
  test::RefusingPort refusing;
  RecordingSocket socket;
  ASSERT_EQ(1, socket.Init("127.0.0.1", refusing.port()));
  EXPECT_EQ(0, socket.Connect());
  EXPECT_EQ(kSockConnectionRefused, socket.GetLastError());
  EXPECT_EQ(0, socket.IsConnected());
}

// A listener whose accept queue is full never answers a connection attempt.
class UnansweredConnectTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running. With room left in the queue the
  // kernel would complete the connection, and the tests would see a success.
  void SetUp() override { ASSERT_TRUE(listener_.FillBacklog()); }
  LoopbackListener listener_{0};
};

TEST_F(UnansweredConnectTest, LoweredBoundFailsWith10060) {
  RecordingSocket socket;
  ASSERT_EQ(1, socket.Init("127.0.0.1", listener_.port()));
  socket.SetConnectWait(std::chrono::milliseconds(300));
  EXPECT_EQ(0, socket.Connect());
  EXPECT_EQ(kSockTimedOut, socket.GetLastError());
  EXPECT_EQ(0, socket.IsConnected());
}

TEST_F(UnansweredConnectTest, DefaultBoundOf10000MsFailsWith10060) {
  RecordingSocket socket;
  ASSERT_EQ(1, socket.Init("127.0.0.1", listener_.port()));
  // The bound is checked through its getter; the time measured below is only printed.
  EXPECT_EQ(std::chrono::milliseconds(10000), socket.connect_wait());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, socket.Connect());
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("unanswered connect gave up after %lld ms\n", static_cast<long long>(waited.count()));
  EXPECT_EQ(kSockTimedOut, socket.GetLastError());
}

// Bytes that the stream should carry at `position`: 1000-byte sends never line up with it.
uint8_t StreamByte(size_t position) { return static_cast<uint8_t>(position % 251); }

// Builds one send from its place in the stream. With 1000-byte sends the first starts with 0, the
// second with 247 (1000 % 251) and the third with 243, so a lost or swapped send breaks the
// pattern.
std::vector<uint8_t> StreamChunk(size_t start, size_t length) {
  std::vector<uint8_t> chunk(length);
  for (size_t i = 0; i < length; ++i) chunk[i] = StreamByte(start + i);
  return chunk;
}

TEST(SocketThdObjSendTest, WouldBlockSendsKeepTheirOrder) {
  LoopbackListener listener(16, 4096);  // a peer with a small window
  test::LogCapture log;
  RecordingSocket socket;
  ASSERT_EQ(1, socket.Init("127.0.0.1", listener.port()));
  ASSERT_EQ(1, socket.Connect());
  auto peer = listener.Accept();
  ASSERT_NE(nullptr, peer);

  // The peer reads nothing until the kernel buffers are full and bytes stay queued.
  constexpr size_t kChunk = 1000;
  size_t sent = 0;
  // The cap of 64 MiB, at most 67109 sends, ends the loop if nothing ever stays queued; the
  // assertion after it then fails instead of the test hanging.
  while (socket.GetQueuedBytes() == 0 && sent < (size_t{64} << 20)) {
    // The chunk is a temporary that dies at the end of this statement, so the pointer is good only
    // during the call and queued bytes cannot rely on it.
    ASSERT_EQ(1, socket.Send(StreamChunk(sent, kChunk).data(), kChunk));
    sent += kChunk;
  }
  ASSERT_GT(socket.GetQueuedBytes(), 0u);
  EXPECT_GE(test::SettledCount(log, "CSocketThdObj: Send WBlock "), 1u);
  // Later sends queue behind the waiting bytes; an empty Send only flushes.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(1, socket.Send(StreamChunk(sent, kChunk).data(), kChunk));
    sent += kChunk;
  }
  const size_t queued = socket.GetQueuedBytes();
  // An empty Send adds no bytes, so the queue may shrink or stay as it is, but not grow.
  EXPECT_EQ(1, socket.Send(nullptr, 0));
  EXPECT_LE(socket.GetQueuedBytes(), queued);

  std::vector<uint8_t> stream;
  // The test sends nothing more from here on. The peer's reading makes room, and the queued rest
  // has to follow without another Send.
  ASSERT_TRUE(peer->ReadExactly(sent, &stream, std::chrono::milliseconds(30000)));
  // The stream's size stands for "no mismatch". Stopping at the first wrong byte gives one
  // position instead of a failure for each byte after it.
  size_t first_wrong = stream.size();
  for (size_t i = 0; i < stream.size(); ++i) {
    if (stream[i] != StreamByte(i)) {
      first_wrong = i;
      break;
    }
  }
  EXPECT_EQ(stream.size(), first_wrong) << "of " << sent << " bytes";
  EXPECT_TRUE(WaitUntil([&] { return socket.GetQueuedBytes() == 0; }));
  std::printf("%zu bytes sent, the ring held up to %zu\n", sent, queued);
}

TEST(SocketThdObjSendTest, BytesQueuedForOneConnectionNeverReachTheNext) {
  LoopbackListener listener(16, 4096);
  RecordingSocket socket;
  ASSERT_EQ(1, socket.Init("127.0.0.1", listener.port()));
  ASSERT_EQ(1, socket.Connect());
  auto first = listener.Accept();
  ASSERT_NE(nullptr, first);
  size_t sent = 0;
  while (socket.GetQueuedBytes() == 0 && sent < (size_t{64} << 20)) {
    ASSERT_EQ(1, socket.Send(StreamChunk(sent, 1000).data(), 1000));
    sent += 1000;
  }
  ASSERT_GT(socket.GetQueuedBytes(), 0u);

  // Reconnects while bytes are still queued, which is the state under test: the queue has to be
  // empty as soon as Connect returns.
  ASSERT_EQ(1, socket.Connect());  // closes the first connection
  EXPECT_EQ(0u, socket.GetQueuedBytes());
  auto second = listener.Accept();
  ASSERT_NE(nullptr, second);
  ASSERT_EQ(1, socket.Send(reinterpret_cast<const uint8_t*>("hello"), 5));
  std::vector<uint8_t> got;
  // Leftover bytes would arrive ahead of the new ones, so the first five bytes received show
  // whether any crossed over.
  ASSERT_TRUE(second->ReadExactly(5, &got));
  EXPECT_EQ("hello", std::string(got.begin(), got.end()));
  EXPECT_TRUE(first->WaitClosed());
}

TEST_F(SocketThdObjTest, ReadComesBeforeCloseAndEachIsReportedOnce) {
  RecordingSocket socket;
  socket.read_on_receive = false;  // READ is not reported again until the handler receives
  auto peer = ConnectTo(socket, "127.0.0.1", listener_);
  ASSERT_NE(nullptr, peer);
  ASSERT_TRUE(peer->Write("x"));
  peer->ShutdownWrite();
  // Waiting for two or more events, not exactly two, lets a repeated event through to the exact
  // comparison below.
  ASSERT_TRUE(WaitUntil([&] { return socket.Events().size() >= 2; }));
  // OnClose left the flag at 0: the thread goes on waiting, no longer watching the socket.
  EXPECT_EQ(1, socket.IsConnected());
  socket.Close();
  EXPECT_EQ((std::vector<std::string>{"read", "close:0"}), socket.Events());
  EXPECT_EQ(0, socket.IsConnected());
}

TEST_F(SocketThdObjTest, ResetReportsCloseWithItsError) {
  RecordingSocket socket;
  auto peer = ConnectTo(socket, "127.0.0.1", listener_);
  ASSERT_NE(nullptr, peer);
  peer->Reset();
  ASSERT_TRUE(WaitUntil([&] { return !socket.Events().empty(); }));
  socket.Close();
  EXPECT_EQ((std::vector<std::string>{"close:" + std::to_string(kSockConnectionReset)}),
            socket.Events());
}

TEST_F(SocketThdObjTest, HandlerSettingCloseFlagEndsTheThread) {
  RecordingSocket socket;
  socket.close_on_receive = true;
  auto peer = ConnectTo(socket, "127.0.0.1", listener_);
  ASSERT_NE(nullptr, peer);
  ASSERT_TRUE(peer->Write("data"));
  peer->ShutdownWrite();
  // The test has not called Close yet, so IsConnected can turn 0 only because the thread ended by
  // itself.
  ASSERT_TRUE(WaitUntil([&] { return socket.IsConnected() == 0; }));
  socket.Close();
  // The CLOSE of the same wait (or of a later one) is never dispatched.
  EXPECT_EQ((std::vector<std::string>{"read"}), socket.Events());
  EXPECT_EQ("data", socket.Received());
}

TEST_F(SocketThdObjTest, ReceivesEverythingThePeerSends) {
  RecordingSocket socket;
  auto peer = ConnectTo(socket, "127.0.0.1", listener_);
  ASSERT_NE(nullptr, peer);
  const std::string text(100000, 'q');
  ASSERT_TRUE(peer->Write(text));
  EXPECT_TRUE(WaitUntil([&] { return socket.Received().size() == text.size(); }));
}

// The I/O thread is on a record's way: it asks for the short slice where the kernel has slices
// of a thread's own, and keeps the slice it has where it has none.
TEST_F(SocketThdObjTest, TheIoThreadRunsWithTheShortSlice) {
  std::chrono::nanoseconds fresh{0};
  // A new thread shows what the kernel reports for a thread that asked for nothing; 0 means no
  // slices, and the I/O thread must then report 0 too. The join makes the value ready to read.
  std::thread([&] { fresh = ThreadSlice(); }).join();
  RecordingSocket socket;
  auto peer = ConnectTo(socket, "127.0.0.1", listener_);
  ASSERT_NE(nullptr, peer);
  ASSERT_TRUE(peer->Write("x"));
  // 0 is a valid reading, so the wait ends at 0 or more; the initial -1 means that OnReceive has
  // not run.
  ASSERT_TRUE(WaitUntil([&] { return socket.receive_slice_ns.load() >= 0; }));
  EXPECT_EQ(fresh.count() > 0 ? std::chrono::nanoseconds(kShortSlice).count() : 0,
            socket.receive_slice_ns.load());
}

TEST(SocketThdObjCloseTest, CloseOnNeverConnectedObjectIsHarmless) {
  RecordingSocket never_initialised;
  never_initialised.Close();
  never_initialised.Close();
  EXPECT_EQ(0, never_initialised.IsConnected());
  EXPECT_EQ(0, never_initialised.Send(reinterpret_cast<const uint8_t*>("x"), 1));

  // The capture starts after the first object's failed Send, so the single error counted below
  // belongs to the second object. Its empty Send must add none.
  test::LogCapture log;
  RecordingSocket initialised;
  ASSERT_EQ(1, initialised.Init("127.0.0.1", 1));
  initialised.Close();
  EXPECT_EQ(0, initialised.IsConnected());
  EXPECT_EQ(1, initialised.Send(nullptr, 0));  // nothing queued, nothing to fail
  EXPECT_EQ(0, initialised.Send(reinterpret_cast<const uint8_t*>("x"), 1));
  EXPECT_EQ(1u, test::SettledCount(log, "CSocketThdObj: Send Error nRetVal = -1"));
}

TEST_F(SocketThdObjTest, CloseTwiceAfterConnect) {
  RecordingSocket socket;
  auto peer = ConnectTo(socket, "127.0.0.1", listener_);
  ASSERT_NE(nullptr, peer);
  socket.Close();
  EXPECT_EQ(0, socket.IsConnected());
  socket.Close();
  EXPECT_EQ(0, socket.IsConnected());
  EXPECT_TRUE(peer->WaitClosed());
  // Closing from this side is not an event: OnClose is not called for it.
  EXPECT_TRUE(socket.Events().empty());
}

TEST_F(SocketThdObjTest, ConnectAgainClosesTheOldConnection) {
  RecordingSocket socket;
  auto first = ConnectTo(socket, "127.0.0.1", listener_);
  ASSERT_NE(nullptr, first);
  // No second Init: the object connects again with the host and port it already has.
  ASSERT_EQ(1, socket.Connect());
  auto second = listener_.Accept();
  ASSERT_NE(nullptr, second);
  EXPECT_TRUE(first->WaitClosed());
  ASSERT_TRUE(second->Write("z"));
  EXPECT_TRUE(WaitUntil([&] { return socket.Received() == "z"; }));
}

}  // namespace
}  // namespace msgproxy
