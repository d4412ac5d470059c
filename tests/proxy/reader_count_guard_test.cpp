// Both reader guards: ReaderCountGuard (one shared count) and SpreadReaderGuard (a count per
// thread slot) keep the same contract, so every case runs for each.
#include "runtime/reader_count_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/spread_reader_guard.h"
#include "support/test_support.h"

namespace msgproxy {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::WaitUntil;

// An ordered record of what the threads of one test did.
class Trace {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool Has(const std::string& event) {
    auto events = Events();
    return std::find(events.begin(), events.end(), event) != events.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

template <typename Guard>
struct Sections;
template <>
struct Sections<ReaderCountGuard> {
  using Read = ReadSection;
  using Write = WriteSection;
};
template <>
struct Sections<SpreadReaderGuard> {
  using Read = SpreadReadSection;
  using Write = SpreadWriteSection;
};

template <typename Guard>
class ReaderGuardTest : public ::testing::Test {};
using Guards = ::testing::Types<ReaderCountGuard, SpreadReaderGuard>;
TYPED_TEST_SUITE(ReaderGuardTest, Guards);

// A short pause in which a thread that is not blocked would have moved on. Used only to give a
// blocked thread the chance to misbehave; no assertion depends on its length.
void Pause() { std::this_thread::sleep_for(milliseconds(50)); }

TYPED_TEST(ReaderGuardTest, AWriterWaitsForTheReadersInside) {
  TypeParam guard;
  Trace trace;
  guard.EnterRead();
  guard.EnterRead();  // a second reader on another thread would count the same
  EXPECT_EQ(2, guard.ReaderCount());
  std::thread writer([&] {
    guard.EnterWrite();
    trace.Add("writer in");
    guard.LeaveWrite();
  });
  ASSERT_TRUE(WaitUntil([&] { return guard.WriterInside(); }));
  guard.LeaveRead();
  Pause();
  EXPECT_FALSE(trace.Has("writer in")) << "one reader is still inside";
  trace.Add("last reader out");
  guard.LeaveRead();
  writer.join();
  EXPECT_EQ((std::vector<std::string>{"last reader out", "writer in"}), trace.Events());
  EXPECT_FALSE(guard.WriterInside());
}

TYPED_TEST(ReaderGuardTest, AWriterKeepsNewReadersOutWhileItWaitsAndWrites) {
  TypeParam guard;
  Trace trace;
  guard.EnterRead();
  std::thread writer([&] {
    guard.EnterWrite();
    trace.Add("writer in");
    Pause();
    trace.Add("writer out");
    guard.LeaveWrite();
  });
  ASSERT_TRUE(WaitUntil([&] { return guard.WriterInside(); }));
  // A reader arriving while the writer waits for the first one must queue behind the writer.
  std::thread late_reader([&] {
    guard.EnterRead();
    trace.Add("late reader in");
    guard.LeaveRead();
  });
  Pause();
  EXPECT_FALSE(trace.Has("late reader in"));
  trace.Add("first reader out");
  guard.LeaveRead();
  writer.join();
  late_reader.join();
  EXPECT_EQ(
      (std::vector<std::string>{"first reader out", "writer in", "writer out", "late reader in"}),
      trace.Events());
  EXPECT_EQ(0, guard.ReaderCount());
}

TYPED_TEST(ReaderGuardTest, ReadersNeverWaitForEachOther) {
  TypeParam guard;
  constexpr int kReaders = 8;
  std::atomic<int> inside{0};
  std::atomic<bool> all_in{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      guard.EnterRead();
      ++inside;
      // Every reader stays until all are in at once: a reader that waited for another would
      // never get here and the wait below would run out.
      WaitUntil([&] { return all_in.load(); }, milliseconds(10000));
      guard.LeaveRead();
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return inside.load() == kReaders; }, milliseconds(10000)));
  EXPECT_EQ(kReaders, guard.ReaderCount());
  all_in = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(0, guard.ReaderCount());
}

TYPED_TEST(ReaderGuardTest, TheWriterMayWriteAndReadAgainInsideItsSection) {
  TypeParam guard;
  Trace trace;
  guard.EnterWrite();
  guard.EnterWrite();  // re-entrant
  guard.EnterRead();   // a reader inside its own writer section does not wait for itself
  guard.EnterWrite();  // nor does a writer that the same thread's read is inside
  guard.LeaveWrite();
  guard.LeaveRead();
  guard.LeaveWrite();
  EXPECT_TRUE(guard.WriterInside()) << "still one level of the section held";
  std::thread reader([&] {
    guard.EnterRead();
    trace.Add("reader in");
    guard.LeaveRead();
  });
  Pause();
  EXPECT_FALSE(trace.Has("reader in")) << "the outer level still keeps readers out";
  trace.Add("writer out");
  guard.LeaveWrite();
  reader.join();
  EXPECT_EQ((std::vector<std::string>{"writer out", "reader in"}), trace.Events());
  EXPECT_FALSE(guard.WriterInside());
}

TYPED_TEST(ReaderGuardTest, WritersOfDifferentThreadsExcludeEachOther) {
  TypeParam guard;
  Trace trace;
  guard.EnterWrite();
  std::thread other([&] {
    guard.EnterWrite();
    trace.Add("second writer in");
    guard.LeaveWrite();
  });
  Pause();
  EXPECT_FALSE(trace.Has("second writer in"));
  trace.Add("first writer out");
  guard.LeaveWrite();
  other.join();
  EXPECT_EQ((std::vector<std::string>{"first writer out", "second writer in"}), trace.Events());
}

// The last reader to leave must wake a waiting writer at once. A writer that slept 100 ms
// between looks at the reader count would be late by up to 100 ms each time: the median of 20
// rounds would then lie near 100 ms, here it must stay far below 50 ms.
TYPED_TEST(ReaderGuardTest, TheLastReaderWakesTheWaitingWriterAtOnce) {
  TypeParam guard;
  std::vector<double> delays_ms;
  for (int round = 0; round < 20; ++round) {
    guard.EnterRead();
    std::atomic<Clock::rep> entered{0};
    std::thread writer([&] {
      guard.EnterWrite();
      entered = Clock::now().time_since_epoch().count();
      guard.LeaveWrite();
    });
    ASSERT_TRUE(WaitUntil([&] { return guard.WriterInside(); }));
    std::this_thread::sleep_for(milliseconds(5));  // let the writer settle into its wait
    Clock::time_point left = Clock::now();
    guard.LeaveRead();
    writer.join();
    Clock::time_point in{Clock::duration(entered.load())};
    delays_ms.push_back(std::chrono::duration<double, std::milli>(in - left).count());
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  double median = delays_ms[delays_ms.size() / 2];
  std::printf("writer wake-up after the last reader: median %.3f ms, max %.3f ms\n", median,
              delays_ms.back());
  EXPECT_LT(median, 50.0);
}

// Many readers and writers at once: a writer is always alone, a reader never sees a writer
// inside nor a half-made change, and nobody is lost or stuck.
TYPED_TEST(ReaderGuardTest, StressKeepsWritersAloneAndReadersConsistent) {
  TypeParam guard;
  std::atomic<int> readers_in{0};
  std::atomic<int> writers_in{0};
  std::atomic<int> violations{0};
  // Changed only by writers, in two steps; readers must never see the steps apart.
  std::atomic<int64_t> first{0};
  std::atomic<int64_t> second{0};
  constexpr int kReaders = 6, kWriters = 3, kRounds = 2000;

  auto write = [&](int depth) {
    guard.EnterWrite();
    if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) ++violations;
    first.fetch_add(1);
    if (depth > 0) {
      // A nested write and a read of the writer thread inside the section.
      guard.EnterWrite();
      guard.EnterRead();
      if (first.load() != second.load() + 1) ++violations;
      guard.LeaveRead();
      guard.LeaveWrite();
    }
    second.fetch_add(1);
    writers_in.fetch_sub(1);
    guard.LeaveWrite();
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds / 4; ++i) write((i + w) % 2);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        guard.EnterRead();
        readers_in.fetch_add(1);
        if (writers_in.load() != 0) ++violations;
        if (first.load() != second.load()) ++violations;
        readers_in.fetch_sub(1);
        guard.LeaveRead();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, violations.load());
  EXPECT_EQ(kWriters * (kRounds / 4), first.load());
  EXPECT_EQ(first.load(), second.load());
  EXPECT_EQ(0, guard.ReaderCount());
  EXPECT_FALSE(guard.WriterInside());
}

// Sections held long enough that the other side's waits go to sleep: every wait must be woken
// (no thread stays asleep once the section it waits for is free), and the exclusion holds.
TYPED_TEST(ReaderGuardTest, SleepingWaitsAreAllWokenAndKeepTheExclusion) {
  TypeParam guard;
  std::atomic<int> readers_in{0};
  std::atomic<int> writers_in{0};
  std::atomic<int> violations{0};
  std::atomic<int> done{0};
  constexpr int kReaders = 4, kWriters = 3, kRounds = 300;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        typename Sections<TypeParam>::Write write(guard);
        if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) ++violations;
        // Now and then far longer than the waits look, so that they sleep.
        if ((i + w) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        writers_in.fetch_sub(1);
      }
      ++done;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kRounds; ++i) {
        typename Sections<TypeParam>::Read read(guard);
        readers_in.fetch_add(1);
        if (writers_in.load() != 0) ++violations;
        if ((i + r) % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        readers_in.fetch_sub(1);
      }
      ++done;
    });
  }
  // A wake-up lost leaves a thread asleep for good: the threads must all finish.
  const bool finished = WaitUntil([&] { return done.load() == kReaders + kWriters; },
                                  std::chrono::milliseconds(60000));
  if (!finished) {
    ADD_FAILURE() << "a waiting thread was never woken";
    std::_Exit(1);  // the threads cannot be joined
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, violations.load());
  EXPECT_EQ(0, guard.ReaderCount());
  EXPECT_FALSE(guard.WriterInside());
}

// More reading threads than SpreadReaderGuard has slots: threads that share a slot still count
// apart, and the writer waits for the last of them.
TYPED_TEST(ReaderGuardTest, AWriterWaitsForEveryReaderOfManyThreads) {
  TypeParam guard;
  constexpr int kReaders = 80;
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  std::atomic<bool> writer_in{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      guard.EnterRead();
      ++inside;
      // They leave one by one, the last one well after all the others.
      WaitUntil([&] { return release.load(); }, milliseconds(10000));
      if (i == 0) Pause();
      EXPECT_FALSE(writer_in.load());
      guard.LeaveRead();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return inside.load() == kReaders; }, milliseconds(10000)));
  std::thread writer([&] {
    guard.EnterWrite();
    writer_in = true;
    guard.LeaveWrite();
  });
  ASSERT_TRUE(WaitUntil([&] { return guard.WriterInside(); }));
  release = true;
  for (auto& reader : readers) reader.join();
  writer.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_EQ(0, guard.ReaderCount());
}

TYPED_TEST(ReaderGuardTest, ScopedSectionsEnterAndLeave) {
  TypeParam guard;
  {
    typename Sections<TypeParam>::Read read(guard);
    EXPECT_EQ(1, guard.ReaderCount());
  }
  EXPECT_EQ(0, guard.ReaderCount());
  {
    typename Sections<TypeParam>::Write write(guard);
    EXPECT_TRUE(guard.WriterInside());
  }
  EXPECT_FALSE(guard.WriterInside());
}

}  // namespace
}  // namespace msgproxy
