/*
 * Checks the process-wide log from the call to the file: lines pass through a queue to a writer
 * thread, which hands them to the storage file and to extra destinations. Tests write lines, wait
 * with Flush or through LogCapture, then compare files or captured lines. As the log is a single
 * shared object, storage, switches and the lost count outlive a test. Tests that need an untouched
 * process, a setting from the environment or a flooded queue therefore run themselves again in a
 * child process, with the parent checking only the exit code.
 */
#include "log/pax_log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/log_texts.h"
#include "support/test_support.h"

namespace msgproxy {
namespace {

using std::chrono::milliseconds;
using test::DailyLogFile;
using test::IsTestChild;
using test::LocalDayText;
using test::LogCapture;
using test::ReadFile;
using test::RunSelfInChild;
using test::SplitLines;
using test::TempDir;

CPaxLog& Log() { return CPaxLog::Instance(); }

// The name of the current test, for rerunning it in a child process.
std::string ThisTest() {
  // Works only while a test is running, since GoogleTest has no current test otherwise. The result
  // has the "Suite.Name" form that a test filter takes.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// The text part of each line of a log file ("<time> <level> <thread> <text>").
std::vector<std::string> FileTexts(const std::string& path) {
  // Skips date, time, level and thread number and keeps the rest. A line in another shape is left
  // out without an error, so the tests notice it as a missing text.
  static const std::regex kLine(R"(^\S+ \S+ [EI] \d+ (.*)$)");
  std::vector<std::string> texts;
  for (const auto& line : SplitLines(ReadFile(path))) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) texts.push_back(m[1]);
  }
  return texts;
}

// A destination that holds the writer thread inside the line "block" until it is released,
// so that lines pile up in the writer's queue.
class BlockingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(state_);
    // Gives up after 10 seconds without reporting it, so a writer that never arrives cannot hang
    // the run.
    cv_.wait_for(lock, milliseconds(10000), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(state_);
    released_ = true;
    cv_.notify_all();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Other lines pass straight through; the payload is compared by length because it need not end
    // in a zero byte.
    if (std::string_view(msg.payload.data(), msg.payload.size()) != "block") return;
    std::unique_lock<std::mutex> lock(state_);
    entered_ = true;
    cv_.notify_all();
    // Waiting gives up state_, which lets WaitEntered and Release get in. The 30-second bound
    // frees the writer even if a test ends without calling Release, and once released_ is set a
    // further "block" no longer stops it.
    cv_.wait_for(lock, milliseconds(30000), [&] { return released_; });
  }
  void flush_() override {}

 private:
  // Separate from the mutex of base_sink, which spdlog holds during sink_it_; Release would wait
  // for the blocked writer if it needed that one.
  std::mutex state_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// Counts the lines that reached it, without waiting for the writer when read.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  size_t CountPrefix() const { return count_.load(); }
  explicit CountingSink(std::string prefix) : prefix_(std::move(prefix)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // For a line shorter than the prefix, substr returns what there is, and the comparison then
    // fails as it should.
    if (std::string_view(msg.payload.data(), msg.payload.size()).substr(0, prefix_.size()) ==
        prefix_) {
      ++count_;
    }
  }
  void flush_() override {}

 private:
  std::string prefix_;
  // Atomic because the test thread reads it without taking the sink's mutex while the writer may
  // be counting.
  std::atomic<size_t> count_{0};
};

TEST(PaxLogTest, LinesBeforeTheFirstStorageAreKeptAndWrittenOutFirst) {
  // The parent starts this same test in a child and returns; the child skips this branch and does
  // the work. The directory belongs to the parent, so it outlives the child's files.
  if (!IsTestChild()) {
    TempDir dir;
    ASSERT_EQ(0, RunSelfInChild(ThisTest(), {"MSGPROXY_TEST_LOG_DIR=" + dir.path()}));
    return;
  }
  // A fresh process: nothing has chosen a directory yet.
  std::string dir = std::getenv("MSGPROXY_TEST_LOG_DIR");
  LogInfo("early line %d", 1);
  LogError("early error %d", 2);
  LogInfo("early line %d", 3);
  Log().Flush();  // handed to the writer, kept in memory
  std::string day = LocalDayText();
  Log().storage(dir, "Pax", "MsgZuvo", true, false);
  LogInfo("after storage");
  Log().Flush();
  std::vector<std::string> texts = FileTexts(DailyLogFile(dir, day));
  EXPECT_EQ(
      (std::vector<std::string>{"early line 1", "early error 2", "early line 3", "after storage"}),
      texts);
  // Lines that waited in memory and were then written do not count as lost.
  EXPECT_EQ(0u, Log().LostLines());
}

TEST(PaxLogTest, AtMost100000LinesWaitForTheFirstStorageAndTheOldestAreCounted) {
  if (!IsTestChild()) {
    TempDir dir;
    ASSERT_EQ(0, RunSelfInChild(ThisTest(), {"MSGPROXY_TEST_LOG_DIR=" + dir.path()}));
    return;
  }
  std::string dir = std::getenv("MSGPROXY_TEST_LOG_DIR");
  // Ten more than the 100000 lines kept: "pending 0" to "pending 9" are dropped and counted, so
  // the file starts with "pending 10".
  constexpr int kLines = 100010;
  for (int i = 0; i < kLines; ++i) {
    LogInfo("pending %d", i);
    if (i % 1000 == 999) Log().Flush();  // never let the writer's queue overflow
  }
  Log().Flush();
  EXPECT_EQ(10u, Log().LostLines());
  std::string day = LocalDayText();
  Log().storage(dir, "Pax", "MsgZuvo", false, false);
  Log().Flush();
  // Without the daily flag the file name carries no date.
  std::vector<std::string> texts = FileTexts(dir + "/Pax_MsgZuvo.log");
  ASSERT_EQ(100000u, texts.size());
  EXPECT_EQ("pending 10", texts.front());
  EXPECT_EQ("pending 100009", texts.back());
}

TEST(PaxLogTest, DailyStorageWritesTheDocumentedFileAndLineFormat) {
  TempDir dir;
  std::string day = LocalDayText();
  Log().storage(dir.path(), "Pax", "MsgZuvo", true, false);
  LogInfo("info line %s", "text");
  LogError("error line %d", 8);
  Log().Flush();
  std::string path = DailyLogFile(dir.path(), day);
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(2u, lines.size()) << ReadFile(path);
  // The stamp has six digits of fractions, followed by the level letter and the thread's number.
  const std::regex kInfo(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} I \d+ info line text$)");
  const std::regex kError(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} E \d+ error line 8$)");
  EXPECT_TRUE(std::regex_match(lines[0], kInfo)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], kError)) << lines[1];
  // The local date of the stamp is the date of the file.
  EXPECT_EQ(path.substr(path.size() - 14, 10), lines[0].substr(0, 10));
}

TEST(PaxLogTest, StorageWithoutTheDailyFlagWritesOneFile) {
  TempDir dir;
  // Neither "nested" nor "logs" exists yet, so storage has to create the whole path.
  Log().storage(dir.path() + "/nested/logs", "Pax", "MsgZuvo", false, false);
  LogInfo("one file");
  Log().Flush();
  EXPECT_EQ((std::vector<std::string>{"one file"}),
            FileTexts(dir.path() + "/nested/logs/Pax_MsgZuvo.log"));
}

TEST(PaxLogTest, ASecondStorageMovesTheLog) {
  TempDir first, second;
  std::string day = LocalDayText();
  Log().storage(first.path(), "Pax", "MsgZuvo", true, false);
  LogInfo("to the first");
  // There is no Flush before this call, so the first line may still be queued; it must reach the
  // first file all the same.
  Log().storage(second.path(), "Pax", "MsgZuvo", true, false);
  LogInfo("to the second");
  Log().Flush();
  EXPECT_EQ((std::vector<std::string>{"to the first"}), FileTexts(DailyLogFile(first.path(), day)));
  EXPECT_EQ((std::vector<std::string>{"to the second"}),
            FileTexts(DailyLogFile(second.path(), day)));
}

TEST(PaxLogTest, AnUnusableDirectoryLeavesTheLogWhereItWas) {
  TempDir dir;
  std::string day = LocalDayText();
  Log().storage(dir.path(), "Pax", "MsgZuvo", true, false);
  // A regular file in the place of a parent directory makes the path below it impossible to
  // create, whatever the user's rights. The storage call must then keep the earlier file open.
  std::string blocker = dir.path() + "/not-a-directory";
  { std::ofstream(blocker) << "x"; }
  Log().storage(blocker + "/logs", "Pax", "MsgZuvo", true, false);
  LogInfo("still here");
  Log().Flush();
  EXPECT_EQ((std::vector<std::string>{"still here"}), FileTexts(DailyLogFile(dir.path(), day)));
}

// Many threads at once, with long lines and with many short ones (large batches): every line
// reaches the extra destination and the file once, whole, in its thread's order, in the
// documented format with its level, and with the time of each thread's lines never going back.
TEST(PaxLogTest, ManyThreadsLoseAndTearNoLineAndKeepEachThreadsOrder) {
  // The totals are 8 * 1000 = 8000 long lines and 4 * 25000 = 100000 short ones. The padding is
  // written twice per line, so 300 means 600 characters.
  struct {
    int threads;
    int each;  // together below the writer's queue, so that nothing may be dropped
    size_t padding;
  } cases[] = {{8, 1000, 300}, {4, 25000, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads");
    TempDir dir;
    std::string day = LocalDayText();
    Log().storage(dir.path(), "Pax", "MsgZuvo", true, false);
    LogCapture capture;
    // The count runs for the whole process, so only its change during this case says anything.
    uint64_t lost_before = Log().LostLines();
    // Long lines pass the formatter's stack buffer.
    const std::string padding(c.padding, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < c.each; ++i) {
          if (i % 2 == 0) {
            LogInfo("thread %d line %d %s%s", t, i, padding.c_str(), padding.c_str());
          } else {
            LogError("thread %d line %d %s%s", t, i, padding.c_str(), padding.c_str());
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // The file is read further down without a Flush, so this step also relies on Lines() waiting
    // until the writer has caught up.
    std::vector<std::string> lines = capture.Lines();
    EXPECT_EQ(lost_before, Log().LostLines());
    const std::string tail = " " + padding + padding;
    auto expected_text = [&](int t, int i) {
      return "thread " + std::to_string(t) + " line " + std::to_string(i) + tail;
    };
    // Holds the next line number expected from each thread. A lost, doubled or swapped line breaks
    // the sequence at once, while lines of different threads may mix freely.
    std::vector<int> next(c.threads, 0);
    for (const auto& line : lines) {
      int t = -1, i = -1;
      ASSERT_EQ(2, std::sscanf(line.c_str(), "thread %d line %d", &t, &i)) << line;
      ASSERT_TRUE(t >= 0 && t < c.threads);
      ASSERT_EQ(next[t], i) << "each thread's lines arrive whole and in its order";
      next[t] = i + 1;
      // The scan above reads only the start of the line; comparing the whole text is what finds a
      // torn or mixed tail.
      ASSERT_EQ(expected_text(t, i), line);
    }
    EXPECT_EQ(static_cast<size_t>(c.threads * c.each), lines.size());
    // The file: the same lines, each "<date> <time> <E|I> <thread id> <text>".
    static const std::regex kFileLine(
        R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}) ([EI]) \d+ thread (\d+) line (\d+) p*$)");
    std::vector<int> file_next(c.threads, 0);
    std::vector<std::string> last_time(c.threads);
    size_t file_lines = 0;
    for (const auto& line : SplitLines(ReadFile(DailyLogFile(dir.path(), day)))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kFileLine)) << line;
      const int t = std::stoi(m[3]);
      const int i = std::stoi(m[4]);
      ASSERT_TRUE(t >= 0 && t < c.threads);
      ASSERT_EQ(file_next[t], i);
      file_next[t] = i + 1;
      ASSERT_EQ(expected_text(t, i), line.substr(line.find("thread ")));
      EXPECT_EQ(i % 2 == 0 ? "I" : "E", m[2].str());
      // The stamps have a fixed width, so comparing them as text compares the times. Equal stamps
      // are allowed, and the empty start value sorts before them all.
      EXPECT_LE(last_time[t], m[1].str());
      last_time[t] = m[1];
      ++file_lines;
    }
    EXPECT_EQ(static_cast<size_t>(c.threads * c.each), file_lines);
  }
}

TEST(PaxLogTest, TheLevelSelectionBelongsToEachThread) {
  LogCapture capture;
  TempDir dir;
  std::string day = LocalDayText();
  Log().storage(dir.path(), "Pax", "MsgZuvo", true, false);
  // Selects the level for this thread without writing. The other thread then selects information,
  // and the next plain Write here must still come out as an error.
  Log()(CPaxLog::kError);
  std::thread other([] { Log()(CPaxLog::kInfo).Write("other thread info"); });
  // Joining before the next Write fixes the order of the three lines.
  other.join();
  Log().Write("this thread error");
  Log()(CPaxLog::kInfo).Write("this thread info");
  Log().Flush();
  std::vector<std::string> lines = SplitLines(ReadFile(DailyLogFile(dir.path(), day)));
  ASSERT_EQ(3u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(" I ")) << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find(" E ")) << lines[1];
  EXPECT_NE(std::string::npos, lines[2].find(" I ")) << lines[2];
  EXPECT_EQ(
      (std::vector<std::string>{"other thread info", "this thread error", "this thread info"}),
      capture.Lines());
}

TEST(PaxLogTest, LongLinesAreFormattedWhole) {
  LogCapture capture;
  // 5003 characters plus "|42", to show that formatting does not cut at a fixed buffer size.
  std::string text(5000, 'x');
  text += "end";
  LogInfo("%s|%d", text.c_str(), 42);
  EXPECT_EQ((std::vector<std::string>{text + "|42"}), capture.Lines());
}

TEST(PaxLogTest, TheErrorLevelSettingDropsInformationLines) {
  if (!IsTestChild()) {
    // Both spellings must work. Each value needs a child of its own, because the setting is read
    // once when the process loads.
    for (const char* value : {"error", "ERROR"}) {
      SCOPED_TRACE(value);
      ASSERT_EQ(0, RunSelfInChild(ThisTest(), {std::string("MSGPROXY_LOG_LEVEL=") + value}));
    }
    return;
  }
  // Read once at load time in this child.
  EXPECT_FALSE(LogInfoEnabled());
  EXPECT_TRUE(Log().Enabled(CPaxLog::kError));
  LogCapture capture;
  LogInfo("dropped");
  LogError("kept");
  // The setting has to hold for lines written directly through the log object as well as for
  // LogInfo.
  Log()(CPaxLog::kInfo).Write("dropped too");
  EXPECT_EQ((std::vector<std::string>{"kept"}), capture.Lines());
}

TEST(PaxLogTest, OtherLevelSettingsKeepEveryLine) {
  if (!IsTestChild()) {
    ASSERT_EQ(0, RunSelfInChild(ThisTest(), {"MSGPROXY_LOG_LEVEL=info"}));
    return;
  }
  EXPECT_TRUE(LogInfoEnabled());
}

TEST(PaxLogTest, InformationLinesCanBeSwitchedOff) {
  LogCapture capture;
  Log().SetInfoEnabled(false);
  LogInfo("off");
  LogError("error while off");
  // Switched on again without a Flush, so "off" must have been refused at the call; a check made
  // later by the writer could let it through. Leaving the switch off would also silence later
  // tests in this process.
  Log().SetInfoEnabled(true);
  LogInfo("on again");
  EXPECT_EQ((std::vector<std::string>{"error while off", "on again"}), capture.Lines());
}

TEST(PaxLogTest, AWriterThatFallsBehindDropsTheOldestWaitingLinesAndCountsThem) {
  if (!IsTestChild()) {
    TempDir dir;
    ASSERT_EQ(0, RunSelfInChild(ThisTest(), {"MSGPROXY_TEST_LOG_DIR=" + dir.path()}));
    return;
  }
  // A file, so that no line waits in memory for the first storage (those are counted apart).
  Log().storage(std::getenv("MSGPROXY_TEST_LOG_DIR"), "Pax", "MsgZuvo", false, false);
  LogCapture capture;
  auto blocker = std::make_shared<BlockingSink>();
  // Added after the storage, so the writer stops at "block" while the calls below go on filling
  // its queue.
  Log().AddSink(blocker);
  uint64_t lost_before = Log().LostLines();
  LogInfo("block");
  blocker->WaitEntered();  // the writer holds "block"; its queue is empty
  constexpr int kQueue = static_cast<int>(CPaxLog::kQueueLines), kExtra = 100;
  // The callers are not held up when the queue is full. With 100 lines too many, "flood 0" to
  // "flood 99" give way and "flood 100" is the oldest one left.
  for (int i = 0; i < kQueue + kExtra; ++i) LogInfo("flood %d", i);
  blocker->Release();
  std::vector<std::string> lines = capture.Lines();
  Log().RemoveSink(blocker);
  EXPECT_EQ(lost_before + kExtra, Log().LostLines());
  // One more than the queue holds, because the writer had already taken "block" out before the
  // flood began.
  ASSERT_EQ(static_cast<size_t>(1 + kQueue), lines.size());
  EXPECT_EQ("block", lines[0]);
  EXPECT_EQ("flood " + std::to_string(kExtra), lines[1]) << "the oldest lines were dropped";
  EXPECT_EQ("flood " + std::to_string(kQueue + kExtra - 1), lines.back());
}

TEST(PaxLogTest, FlushWaitsForEveryEarlierLineEvenBehindAnErrorLine) {
  auto counter = std::make_shared<CountingSink>("after the error");
  auto blocker = std::make_shared<BlockingSink>();
  Log().AddSink(counter);
  Log().AddSink(blocker);
  LogInfo("block");
  blocker->WaitEntered();
  // An error line makes the writer flush its destinations on its own; that flush must not be
  // taken for the one a caller waits for.
  LogError("error first");
  for (int i = 0; i < 2000; ++i) LogInfo("after the error %d", i);
  std::thread flusher([] { Log().Flush(); });
  // If the flusher starts later than this, the test still passes, since its Flush is behind the
  // 2000 lines in either case; the pause only makes the intended overlap likely.
  std::this_thread::sleep_for(milliseconds(50));  // let the flusher post behind the lines
  blocker->Release();
  flusher.join();
  // Read straight after Flush returns and without any further waiting, so a Flush that returned
  // early would show as a smaller count.
  EXPECT_EQ(2000u, counter->CountPrefix()) << "Flush returned before the lines were written";
  // The log outlives this test, so destinations left attached would go on receiving later tests'
  // lines.
  Log().RemoveSink(blocker);
  Log().RemoveSink(counter);
}

TEST(LogCaptureTest, SeesOnlyTheLinesWrittenWhileAttached) {
  LogInfo("before the capture");
  // Gets the line past the writer before the capture is attached; still queued, it could be
  // delivered to the capture.
  Log().Flush();
  {
    LogCapture capture;
    LogInfo("during %d", 1);
    LogError("during %d", 2);
    EXPECT_EQ((std::vector<std::string>{"during 1", "during 2"}), capture.Lines());
    // Contains looks for a part of a line, so "ring 2" is found inside "during 2".
    EXPECT_TRUE(capture.Contains("ring 2"));
    EXPECT_FALSE(capture.Contains("before"));
    EXPECT_EQ(2u, capture.Count("during"));
    capture.Clear();
    EXPECT_TRUE(capture.Lines().empty());
    LogInfo("after the clear");
    EXPECT_EQ((std::vector<std::string>{"after the clear"}), capture.Lines());
  }
  // The first capture has ended with its block; a new one starts empty and sees none of the
  // earlier lines.
  LogCapture later;
  LogInfo("later");
  EXPECT_EQ((std::vector<std::string>{"later"}), later.Lines());
}

}  // namespace
}  // namespace msgproxy
