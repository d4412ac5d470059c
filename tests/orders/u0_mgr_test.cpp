#include "orders/u0_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/bounded_thread.h"
#include "runtime/short_slice.h"
#include "support/test_support.h"
#include "support/wire_texts.h"

namespace msgproxy {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes a scanner hands over: the checksum byte, then `text`.
Bytes Payload(std::string_view text, int checksum_delta = 0) {
  Bytes bytes(text.begin(), text.end());
  const uint8_t sum = FrameChecksum(bytes.data(), bytes.size());
  bytes.insert(bytes.begin(), static_cast<uint8_t>(sum + checksum_delta));
  return bytes;
}

// Records what reaches the worker's side; notices calls that overlap.
class FakeHandler : public IFrameHandler {
 public:
  struct Seen {
    char what;         // 'C' command frame, 'T' pushed record, 'O' order answer
    std::string text;  // the command text, or the answer's fields as name=value;...
    std::string body;  // the answer's body
    std::thread::id thread;
    int64_t slice_ns = ThreadSlice().count();  // the slice of the thread that handled it
    bool operator==(const Seen& o) const {
      return what == o.what && text == o.text && body == o.body;
    }
  };

  void OnCommandFrame(FieldReader& reader) override {
    Enter();
    if (reader.PeekCommand() == "D2") {
      reader.ReadText(2);
      Record({'C', "D2 alive " + reader.ReadText(6), "", std::this_thread::get_id()});
    } else {
      Record({'C', reader.ReadRest(), "", std::this_thread::get_id()});
    }
    if (block_first_ && Count() == 1) WaitForRelease();
    Leave();
    if (reader.PeekCommand() == "XX") throw std::runtime_error("handler fault");
  }

  // A pushed record: "id|key|date|index|record" from the fields read when it was queued.
  void OnTickFrame(std::string_view text, const TickFields& tick) override {
    Enter();
    Record({'T',
            std::string(tick.id.In(text)) + "|" + std::string(tick.key.In(text)) + "|" +
                std::to_string(tick.date) + "|" + std::to_string(tick.index) + "|" +
                std::string(tick.record.In(text)),
            "", std::this_thread::get_id()});
    if (block_first_ && Count() == 1) WaitForRelease();
    Leave();
  }

  void OnOrderAnswer(FieldReader& reader) override {
    Enter();
    std::vector<std::string> fields;
    reader.CopyFields(&fields);
    std::string text;
    for (size_t i = 0; i + 1 < fields.size(); i += 2) text += fields[i] + "=" + fields[i + 1] + ";";
    Record({'O', text,
            std::string(reinterpret_cast<const char*>(reader.body()), reader.body_length()),
            std::this_thread::get_id()});
    Leave();
  }

  void OnFrameRun() override { runs_.fetch_add(1); }
  int runs() const { return runs_.load(); }
  void OnReadingResumed(std::chrono::milliseconds paused, size_t peak_bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    resumed_.push_back({paused, peak_bytes});
  }
  std::vector<std::pair<std::chrono::milliseconds, size_t>> Resumed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resumed_;
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }
  std::vector<Seen> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::string LastText() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.empty() ? std::string() : seen_.back().text;
  }
  bool WaitForCount(size_t n) {
    return test::WaitUntil([&] { return Count() >= n; });
  }
  // The first frame then waits in the handler until Release.
  void BlockFirst() { block_first_ = true; }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    release_.notify_all();
  }
  bool overlapped() const { return overlapped_; }
  // Whether the thread blocked in the handler has been asked to stop.
  bool StopSeenInside() const { return stop_seen_.load(); }

 private:
  void Enter() {
    if (in_flight_.fetch_add(1) != 0) overlapped_ = true;
  }
  void Leave() { in_flight_.fetch_sub(1); }
  void Record(Seen seen) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(seen));
  }
  void WaitForRelease() {
    // Looks at the thread's stop request while it waits, for StopSeenInside.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!release_.wait_for(lock, std::chrono::milliseconds(1), [&] { return released_; })) {
      if (BoundedThread::StopRequested()) stop_seen_ = true;
    }
  }

  std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;
  std::vector<Seen> seen_;
  std::vector<std::pair<std::chrono::milliseconds, size_t>> resumed_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> runs_{0};
  std::atomic<bool> overlapped_{false};
  bool block_first_ = false;
  std::atomic<bool> stop_seen_{false};
};

// Frames laid out as a scan hands them over: one buffer, each payload inside its envelope.
struct RunBuffer {
  explicit RunBuffer(const std::vector<Bytes>& payloads) {
    std::vector<size_t> at;
    for (const Bytes& payload : payloads) {
      buffer.push_back(kFrameText);
      at.push_back(buffer.size());
      buffer.insert(buffer.end(), payload.begin(), payload.end());
      buffer.push_back(kFrameEnd);
    }
    for (size_t i = 0; i < payloads.size(); ++i) {
      refs.push_back({kKindText, buffer.data() + at[i], payloads[i].size()});
    }
  }
  Bytes buffer;
  std::vector<FrameRef> refs;
};
using RunBufferRefs = std::vector<FrameRef>;

// One queue with its fake worker, started.
struct Rig {
  Rig() { EXPECT_EQ(mgr->Start(), 1); }
  int32_t Post(int32_t kind, const Bytes& bytes) {
    return mgr->PostFrame(kind, bytes.data(), bytes.size());
  }
  // Posts a last command frame and waits for it: everything posted before has been handled.
  std::vector<FakeHandler::Seen> Drain() {
    EXPECT_EQ(Post(kKindText, Payload("ZZend")), 1);
    EXPECT_TRUE(test::WaitUntil([&] { return handler.LastText() == "ZZend"; }));
    std::vector<FakeHandler::Seen> seen = handler.Take();
    if (!seen.empty()) seen.pop_back();
    return seen;
  }

  // Posts a run through the reading thread's sink.
  void PostFromReader(const RunBufferRefs& refs) {
    mgr->ReadingThreadSink()->PostFrames(refs.data(), refs.size());
  }

  FakeHandler handler;
  std::unique_ptr<CU0Mgr> mgr = std::make_unique<CU0Mgr>(&handler);
};

TEST(U0MgrTest, PostedFramesReachTheHandlerOrVanish) {
  struct {
    const char* name;
    int32_t kind;
    Bytes bytes;
    std::vector<FakeHandler::Seen> seen;
  } cases[] = {
      {"alive frame", kKindText, Payload("D2123456"), {{'C', "D2 alive 123456", "", {}}}},
      {"alive frame with checksum + 1", kKindText, Payload("D2123456", 1), {}},
      {"alive frame with checksum - 1", kKindText, Payload("D2123456", -1), {}},
      {"empty command text", kKindText, Payload(""), {{'C', "", "", {}}}},
      {"length 0", kKindText, {}, {}},
      {"order answer",
       kKindBinary,
       Payload("MsgID=ID1;Token=7;API=Q;BinLen=3\r\nxyz"),
       {{'O', "API=Q;BinLen=3;MsgID=ID1;Token=7;", "xyz", {}}}},
      {"order answer with a bad checksum",
       kKindBinary,
       Payload("MsgID=ID1;Token=7\r\nxyz", 0x80),
       {}},
      {"order answer without CR", kKindBinary, Payload("MsgID=ID1;Token=7\nxyz"), {}},
      {"unknown kind", 3, Payload("D2123456"), {}},
      {"pushed record",
       kKindText,
       Payload(test::TickText("SIM1", 20261222, 42, 1, "K7", "rec")),
       {{'T', "SIM1|K7|20261222|42|rec", "", {}}}},
      {"pushed record with a bad checksum",
       kKindText,
       Payload(test::TickText("SIM1", 20261222, 42, 1, "K7", "rec"), 1),
       {}},
      {"short pushed record", kKindText, Payload("02SIM1"), {{'T', "SIM1||0|0|", "", {}}}},
      {"pushed record as binary frame",
       kKindBinary,
       Payload(test::TickText("SIM1", 20261222, 42, 1, "K7", "rec")),
       {}},
      {"handler that throws", kKindText, Payload("XX"), {{'C', "XX", "", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.bytes.empty()) {
      const uint8_t none = 0;
      EXPECT_EQ(rig.mgr->PostFrame(c.kind, &none, 0), 1);
    } else {
      EXPECT_EQ(rig.Post(c.kind, c.bytes), 1);
    }
    EXPECT_EQ(rig.Drain(), c.seen);  // the drain frame also shows the thread goes on
  }
}

// The frame thread is on a record's way: it asks for the short slice where the kernel has slices
// of a thread's own, and keeps the slice it has where it has none.
TEST(U0MgrTest, TheFrameThreadRunsWithTheShortSlice) {
  std::chrono::nanoseconds fresh{0};
  std::thread([&] { fresh = ThreadSlice(); }).join();
  Rig rig;
  ASSERT_EQ(rig.Post(kKindText, Payload("D2123456")), 1);
  const std::vector<FakeHandler::Seen> seen = rig.Drain();
  ASSERT_EQ(1u, seen.size());
  EXPECT_NE(std::this_thread::get_id(), seen[0].thread);
  EXPECT_EQ(fresh.count() > 0 ? std::chrono::nanoseconds(kShortSlice).count() : 0,
            seen[0].slice_ns);
}

TEST(U0MgrTest, PostedBytesAreCopied) {
  Rig rig;
  rig.handler.BlockFirst();
  Bytes frame = Payload("01first");
  rig.Post(kKindText, frame);
  Bytes second = Payload("01second");
  rig.Post(kKindText, second);
  // The transport reuses its buffer at once.
  std::fill(frame.begin(), frame.end(), 'z');
  std::fill(second.begin(), second.end(), 'z');
  rig.handler.Release();
  const std::vector<FakeHandler::Seen> seen = rig.Drain();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, "01first");
  EXPECT_EQ(seen[1].text, "01second");
}

// The fields of a pushed record are read from the posted bytes, but what the handler gets
// lies in the queue's copy: the transport may overwrite its buffer at once.
TEST(U0MgrTest, PushedRecordFieldsPointIntoTheCopy) {
  Rig rig;
  rig.handler.BlockFirst();
  Bytes first = Payload(test::TickText("SIM1", 20261222, 1, 1, "K1", "one"));
  Bytes second = Payload(test::TickText("SIM2", 20261223, 2, 1, "K2", "two"));
  Bytes run = first;
  run.insert(run.end(), second.begin(), second.end());
  const FrameRef frames[] = {{kKindText, run.data(), first.size()},
                             {kKindText, run.data() + first.size(), second.size()}};
  rig.mgr->PostFrames(frames, 2);
  std::fill(run.begin(), run.end(), 'z');
  rig.handler.Release();
  const std::vector<FakeHandler::Seen> seen = rig.Drain();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, "SIM1|K1|20261222|1|one");
  EXPECT_EQ(seen[1].text, "SIM2|K2|20261223|2|two");
}

// A handler that takes only command frames gets pushed records among them, whole.
TEST(U0MgrTest, PushedRecordsGoToCommandFramesByDefault) {
  struct CommandsOnly : IFrameHandler {
    void OnCommandFrame(FieldReader& reader) override {
      std::lock_guard<std::mutex> lock(mutex);
      texts.push_back(reader.ReadRest());
    }
    void OnOrderAnswer(FieldReader&) override {}
    std::mutex mutex;
    std::vector<std::string> texts;
  } handler;
  CU0Mgr mgr(&handler);
  ASSERT_EQ(mgr.Start(), 1);
  const std::string tick = test::TickText("SIM1", 20261222, 1, 1, "K1", "one");
  const Bytes frame = Payload(tick);
  mgr.PostFrame(kKindText, frame.data(), frame.size());
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(handler.mutex);
    return !handler.texts.empty();
  }));
  std::lock_guard<std::mutex> lock(handler.mutex);
  EXPECT_EQ(handler.texts, std::vector<std::string>{tick});
}

TEST(U0MgrTest, FramesBeforeStartOrWithoutHandlerVanish) {
  FakeHandler handler;
  {
    CU0Mgr idle(&handler);
    const Bytes frame = Payload("01x");
    EXPECT_EQ(idle.PostFrame(kKindText, frame.data(), frame.size()), 1);
  }
  CU0Mgr orphan(nullptr);
  ASSERT_EQ(orphan.Start(), 1);
  EXPECT_EQ(orphan.Start(), 1);
  const Bytes frame = Payload("01x");
  EXPECT_EQ(orphan.PostFrame(kKindText, frame.data(), frame.size()), 1);
  EXPECT_EQ(handler.Count(), 0u);
}

// Several transports post at once: every frame is handled once, each poster's frames in the
// order it posted them, all on one thread and never two at a time.
TEST(U0MgrTest, PostersKeepTheirOrderAndFramesAreHandledOneAtATime) {
  struct {
    int producers;
    int frames_each;
  } cases[] = {{2, 2000}, {6, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.producers) + " producers");
    Rig rig;
    std::latch start(c.producers);
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p) {
      producers.emplace_back([&, p] {
        start.arrive_and_wait();
        for (int i = 0; i < c.frames_each; ++i) {
          const Bytes frame = Payload("01" + std::to_string(p) + ":" + std::to_string(i));
          rig.Post(kKindText, frame);
        }
      });
    }
    for (std::thread& t : producers) t.join();
    const std::vector<FakeHandler::Seen> seen = rig.Drain();
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.producers * c.frames_each));
    std::vector<int> next(c.producers, 0);
    for (const FakeHandler::Seen& s : seen) {
      const size_t colon = s.text.find(':');
      const int p = std::stoi(s.text.substr(2, colon - 2));
      ASSERT_EQ(std::stoi(s.text.substr(colon + 1)), next[p]) << "poster " << p;
      ++next[p];
      EXPECT_EQ(s.thread, seen.front().thread);
    }
    EXPECT_FALSE(rig.handler.overlapped());
  }
}

// Destroying the queue while frames wait: the frame in hand finishes, the thread stops, and the
// frames still queued are deleted unhandled (the leak checker proves they are freed).
TEST(U0MgrTest, DestroyWithFramesStillQueued) {
  Rig rig;
  rig.handler.BlockFirst();
  constexpr int kFrames = 200;
  for (int i = 0; i < kFrames; ++i) rig.Post(kKindText, Payload("01" + std::to_string(i)));
  ASSERT_TRUE(rig.handler.WaitForCount(1));
  std::atomic<bool> destroying{false};
  std::thread destroyer([&] {
    destroying = true;
    rig.mgr.reset();
  });
  ASSERT_TRUE(test::WaitUntil([&] { return destroying.load(); }));
  rig.handler.Release();
  destroyer.join();
  const std::vector<FakeHandler::Seen> seen = rig.handler.Take();
  ASSERT_GE(seen.size(), 1u);
  ASSERT_LE(seen.size(), static_cast<size_t>(kFrames));
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].text, "01" + std::to_string(i));
  EXPECT_EQ(rig.handler.Count(), seen.size());  // nothing runs after destruction
}

TEST(U0MgrTest, AFullQueueHasNoRoomUntilItDrainsBelowItsLowMarkAndKeepsEveryFrame) {
  Rig rig;
  rig.handler.BlockFirst();
  // A run of one small frame holds a kept block; the marks are counted in such blocks.
  rig.Post(kKindText, Payload("01" + std::to_string(0)));
  ASSERT_TRUE(rig.handler.WaitForCount(1));
  const size_t block = rig.mgr->QueuedBytes();
  ASSERT_GT(block, 0u);
  rig.mgr->SetMarks(3 * block, 2 * block);
  EXPECT_TRUE(rig.mgr->HasRoom());
  EXPECT_FALSE(rig.mgr->Holding());
  rig.Post(kKindText, Payload("011"));
  EXPECT_TRUE(rig.mgr->HasRoom());
  EXPECT_FALSE(rig.mgr->Holding());  // at the low mark
  rig.Post(kKindText, Payload("012"));
  EXPECT_FALSE(rig.mgr->HasRoom());  // the high mark
  EXPECT_TRUE(rig.mgr->Holding());
  constexpr int kFrames = 10;
  for (int i = 3; i < kFrames; ++i) rig.Post(kKindText, Payload("01" + std::to_string(i)));
  EXPECT_FALSE(rig.mgr->HasRoom());
  EXPECT_EQ(kFrames * block, rig.mgr->QueuedBytes());  // a post while full is still queued
  EXPECT_TRUE(rig.handler.Resumed().empty());
  rig.handler.Release();
  const std::vector<FakeHandler::Seen> seen = rig.Drain();
  ASSERT_EQ(static_cast<size_t>(kFrames), seen.size());
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ("01" + std::to_string(i), seen[i].text);
  EXPECT_TRUE(rig.mgr->HasRoom());
  EXPECT_FALSE(rig.mgr->Holding());
  const auto resumed = rig.handler.Resumed();
  ASSERT_EQ(1u, resumed.size());  // one episode
  EXPECT_GE(resumed[0].second, kFrames * block);  // the last post may have come while full
  EXPECT_GE(resumed[0].first.count(), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return rig.mgr->QueuedBytes() == 0; }));
}

TEST(U0MgrTest, RunsOfFramesKeepTheirOrder) {
  struct {
    const char* name;
    int frames;
    int bad_every;  // every n-th frame has a wrong checksum (0: none)
  } cases[] = {
      {"one frame", 1, 0}, {"a full receive", 700, 0}, {"some bad", 300, 7}, {"all bad", 50, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::vector<Bytes> bytes;
    std::vector<std::string> expected;
    for (int i = 0; i < c.frames; ++i) {
      const bool bad = c.bad_every > 0 && i % c.bad_every == 0;
      const std::string text = "01run" + std::to_string(i);
      bytes.push_back(Payload(text, bad ? 1 : 0));
      if (!bad) expected.push_back(text);
    }
    RunBuffer run(bytes);
    rig.mgr->PostFrames(run.refs.data(), run.refs.size());
    std::fill(run.buffer.begin(), run.buffer.end(), 'z');  // the buffer is reused at once
    std::vector<std::string> texts;
    for (const FakeHandler::Seen& s : rig.Drain()) texts.push_back(s.text);
    EXPECT_EQ(texts, expected);
    // One announcement per run that holds a frame, the drain frame's included.
    EXPECT_EQ(rig.handler.runs(), expected.empty() ? 1 : 2);
  }
  // The queue goes while the run's first frame is in hand: the stop wins before the next
  // frame of the run, and the run's block goes whole.
  Rig rig;
  rig.handler.BlockFirst();
  std::vector<Bytes> bytes;
  for (int i = 0; i < 100; ++i) bytes.push_back(Payload("01left" + std::to_string(i)));
  RunBuffer run(bytes);
  rig.mgr->PostFrames(run.refs.data(), run.refs.size());
  ASSERT_TRUE(rig.handler.WaitForCount(1));
  std::thread destroyer([&] { rig.mgr.reset(); });
  ASSERT_TRUE(test::WaitUntil([&] { return rig.handler.StopSeenInside(); }));
  rig.handler.Release();
  destroyer.join();
  const std::vector<FakeHandler::Seen> seen = rig.handler.Take();
  ASSERT_EQ(seen.size(), 1u);  // none of the 99 after it
  EXPECT_EQ(seen[0].text, "01left0");
}
// The blocks of handled runs are used again for later runs: many runs in a row, of every size
// (runs of many tiny frames take blocks of their own), frames posted one by one in between
// and frames that are not in one buffer, each frame once, in order, with its own bytes.
TEST(U0MgrTest, ReusedRunBlocksKeepEveryFrame) {
  Rig rig;
  std::vector<std::string> expected;
  int n = 0;
  for (int round = 0; round < 40; ++round) {
    const int frames = round % 5 == 4 ? 9000 : 100 + round * 37;
    std::vector<Bytes> bytes;
    for (int i = 0; i < frames; ++i) {
      std::string text = round % 5 == 4 ? "Z" : "01r";  // tiny frames: no pushed records
      if (round % 5 == 4) {
        text += std::to_string(n % 10);
      } else {
        text.append(std::to_string(round)).append("_").append(std::to_string(i));
        text.append(60, 'p');
      }
      ++n;
      const bool bad = i % 11 == 3;
      bytes.push_back(Payload(text, bad ? 1 : 0));
      if (!bad) expected.push_back(text);
    }
    if (round % 7 == 6) {  // apart, in separate buffers
      std::vector<FrameRef> refs;
      for (const Bytes& b : bytes) refs.push_back({kKindText, b.data(), b.size()});
      rig.mgr->PostFrames(refs.data(), refs.size());
    } else {
      RunBuffer run(bytes);
      rig.mgr->PostFrames(run.refs.data(), run.refs.size());
      std::fill(run.buffer.begin(), run.buffer.end(), 'z');
    }
    const std::string single = "01single" + std::to_string(round);
    rig.Post(kKindText, Payload(single));
    expected.push_back(single);
  }
  std::vector<std::string> texts;
  for (const FakeHandler::Seen& s : rig.Drain()) texts.push_back(s.text);
  ASSERT_EQ(texts.size(), expected.size());
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], expected[i]) << "frame " << i;
}

// A run is one request, but its frames are still handled one by one: a frame whose handling
// throws is dropped alone.
TEST(U0MgrTest, AFaultyFrameOfARunIsDroppedAlone) {
  Rig rig;
  RunBuffer run({Payload("01a"), Payload("XX"), Payload("01b")});
  rig.mgr->PostFrames(run.refs.data(), run.refs.size());
  std::vector<std::string> texts;
  for (const FakeHandler::Seen& s : rig.Drain()) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"01a", "XX", "01b"}));
}

// A short pause in which a thread that is not held back would have moved on. No assertion
// depends on its length.
void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// A pushed record "SIM1|K<key>|20261222|<index>|r<index>" as the handler records it.
Bytes Record(int index, int key = 7) {
  const std::string key_text = std::string("K").append(std::to_string(key));
  const std::string record = std::string("r").append(std::to_string(index));
  return Payload(test::TickText("SIM1", 20261222, index, 1, key_text, record));
}
std::string RecordSeen(int index, int key = 7) {
  return "SIM1|K" + std::to_string(key) + "|20261222|" + std::to_string(index) + "|r" +
         std::to_string(index);
}

// Where a run posted by the reading thread is handled: on the posting thread (before the post
// returns) when it is short and nothing posted before waits; on the frame thread otherwise.
// Either way the same calls, in the same order, with the run announced once.
TEST(U0MgrTest, ShortRunsOfPushedRecordsAreHandledByTheReadingThread) {
  const size_t most = CU0Mgr::kHandleHereFrames;
  struct {
    const char* name;
    size_t records;
    bool here;
  } cases[] = {
      {"one record", 1, true},
      {"the longest short run", most, true},
      {"a run too long", most + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::vector<Bytes> bytes;
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.records; ++i) {
      bytes.push_back(Record(static_cast<int>(i) + 1));
      expected.push_back(RecordSeen(static_cast<int>(i) + 1));
    }
    RunBuffer run(bytes);
    rig.PostFromReader(run.refs);
    if (c.here) {
      EXPECT_EQ(rig.handler.Count(), c.records) << "handled before the post returned";
    }
    const std::vector<FakeHandler::Seen> seen = rig.Drain();
    std::vector<std::string> texts;
    for (const FakeHandler::Seen& s : seen) {
      texts.push_back(s.text);
      EXPECT_EQ(s.thread == std::this_thread::get_id(), c.here);
    }
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(rig.handler.runs(), 2) << "the run and the drain frame, each announced once";
    EXPECT_FALSE(rig.handler.overlapped());
  }
}

// The reading thread handles pushed records up to the first frame that is not one (and drops
// bad frames as the queue does); that frame and the rest of the run go to the frame thread,
// behind the records already handled.
TEST(U0MgrTest, AReaderRunStopsAtACommandWhichTakesTheQueueWithTheRest) {
  Rig rig;
  RunBuffer run({Record(1), Payload("01bad", 1), Record(2), Payload("D2123456"), Record(3)});
  rig.PostFromReader(run.refs);
  std::fill(run.buffer.begin(), run.buffer.end(), 'z');  // the buffer is reused at once
  const std::vector<FakeHandler::Seen> seen = rig.Drain();
  ASSERT_EQ(seen.size(), 4u);
  const std::thread::id here = std::this_thread::get_id();
  EXPECT_EQ(seen[0].text, RecordSeen(1));
  EXPECT_EQ(seen[0].thread, here);
  EXPECT_EQ(seen[1].text, RecordSeen(2));
  EXPECT_EQ(seen[1].thread, here);
  EXPECT_EQ(seen[2].text, "D2 alive 123456");
  EXPECT_NE(seen[2].thread, here);
  EXPECT_EQ(seen[3].text, RecordSeen(3));
  EXPECT_EQ(seen[3].thread, seen[2].thread);
}

// A run that the frame thread has not finished keeps the reading thread from handling frames
// itself: its records queue up behind, and nothing overtakes.
TEST(U0MgrTest, AReaderRunNeverOvertakesAQueuedOne) {
  Rig rig;
  rig.handler.BlockFirst();
  ASSERT_EQ(rig.Post(kKindText, Payload("01first")), 1);
  ASSERT_TRUE(rig.handler.WaitForCount(1));  // the frame thread is inside it
  RunBuffer run({Record(1), Record(2)});
  rig.PostFromReader(run.refs);
  Pause();
  EXPECT_EQ(rig.handler.Count(), 1u) << "queued behind the first run";
  rig.handler.Release();
  const std::vector<FakeHandler::Seen> seen = rig.Drain();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].text, "01first");
  EXPECT_EQ(seen[1].text, RecordSeen(1));
  EXPECT_EQ(seen[2].text, RecordSeen(2));
  for (const FakeHandler::Seen& s : seen) EXPECT_NE(s.thread, std::this_thread::get_id());
}

// A reading thread that handles its short runs itself and other transports that post at the
// same time: every poster's frames in its order, never two handled at once.
TEST(U0MgrTest, AReaderHandlingRunsItselfKeepsEveryPostersOrder) {
  Rig rig;
  constexpr int kRuns = 400;
  constexpr int kOthers = 2;
  constexpr int kFramesEach = 600;
  std::latch start(kOthers + 1);
  std::vector<std::thread> posters;
  posters.emplace_back([&] {
    start.arrive_and_wait();
    int index = 0;
    for (int r = 0; r < kRuns; ++r) {
      std::vector<Bytes> bytes;
      for (int i = 0; i < 1 + r % 5; ++i) bytes.push_back(Record(++index));
      // Now and then a command inside a run: it and the rest take the queue.
      if (r % 17 == 0) bytes.insert(bytes.begin() + 1, Payload("01reader" + std::to_string(r)));
      RunBuffer run(bytes);
      rig.PostFromReader(run.refs);
    }
  });
  for (int p = 0; p < kOthers; ++p) {
    posters.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < kFramesEach; ++i) {
        rig.Post(kKindText, Payload("01" + std::to_string(p) + ":" + std::to_string(i)));
      }
    });
  }
  for (std::thread& t : posters) t.join();
  const std::vector<FakeHandler::Seen> seen = rig.Drain();
  int next_record = 1;
  int next_reader_command = 0;
  std::vector<int> next(kOthers, 0);
  for (const FakeHandler::Seen& s : seen) {
    if (s.what == 'T') {
      ASSERT_EQ(s.text, RecordSeen(next_record++));
    } else if (s.text.rfind("01reader", 0) == 0) {
      ASSERT_EQ(std::stoi(s.text.substr(8)), next_reader_command);
      next_reader_command += 17;
    } else {
      const size_t colon = s.text.find(':');
      const int p = std::stoi(s.text.substr(2, colon - 2));
      ASSERT_EQ(std::stoi(s.text.substr(colon + 1)), next[p]) << "poster " << p;
      ++next[p];
    }
  }
  int records = 0;
  for (int r = 0; r < kRuns; ++r) records += 1 + r % 5;
  EXPECT_EQ(next_record - 1, records);
  EXPECT_EQ(next, std::vector<int>(kOthers, kFramesEach));
  EXPECT_FALSE(rig.handler.overlapped());
}

}  // namespace
}  // namespace msgproxy
