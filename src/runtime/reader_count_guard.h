// A lock for data that many threads read and few change: readers never wait for each other,
// a writer waits for the readers inside and keeps new ones out.
//
// One word holds the number of readers inside, a writer flag and a sleepers flag. A writer that
// finds the word empty takes the section with one compare-and-swap and leaves it with one
// atomic and; otherwise it sets the writer flag (which keeps new readers out) and waits until
// the readers inside have left. A reader counts itself in and, when it finds a writer of
// another thread inside, steps back and waits until the writer is out. Waits look for a few
// microseconds before they sleep on the word; whoever clears the writer flag, and the last
// reader to leave while it is set, wakes the sleepers. The writer thread may read and write
// again inside its own writer section. A thread that is a reader must never become a writer of
// the same guard (it would wait for itself).
#ifndef MSGPROXY_RUNTIME_READER_COUNT_GUARD_H_
#define MSGPROXY_RUNTIME_READER_COUNT_GUARD_H_

#include <atomic>
#include <cstdint>
#include <thread>

#include "runtime/thread_annotations.h"

namespace msgproxy {

class CAPABILITY("guard") ReaderCountGuard {
 public:
  ReaderCountGuard() = default;
  ReaderCountGuard(const ReaderCountGuard&) = delete;
  ReaderCountGuard& operator=(const ReaderCountGuard&) = delete;

  // Reader section: never waits for other readers; waits while a writer of another thread
  // holds the section. Any thread; the writer thread may also read inside its section.
  void EnterRead() ACQUIRE_SHARED();
  void LeaveRead() RELEASE_SHARED();
  // Writer section: re-entrant for its thread; waits until no reader is inside and keeps new
  // readers out until the matching LeaveWrite. Must not be called by a thread that reads.
  void EnterWrite() ACQUIRE();
  void LeaveWrite() RELEASE();
  // Tells the analysis that the calling thread holds the writer section (where the section
  // was opened by a caller it cannot see, such as a lambda run inside it).
  void AssertWriter() const ASSERT_CAPABILITY(this) {}
  // The same for a reader section (or the writer section) opened where the analysis cannot
  // see it.
  void AssertReader() const ASSERT_SHARED_CAPABILITY(this) {}

  // Readers counted at this moment (a reader stepping back from a writer counts briefly).
  int32_t ReaderCount() const { return static_cast<int32_t>(state_.load() & kReaderMask); }
  // Whether a writer holds the section or waits in it for the readers to leave.
  bool WriterInside() const { return (state_.load() & kWriter) != 0; }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kSleepers = 1u << 30;  // a thread sleeps (or is about to) on state_
  static constexpr uint32_t kReaderMask = kSleepers - 1;

  void EnterWriteWaiting();
  void ReaderLeft();
  // Looks, then sleeps, until `done(state_)`.
  template <typename Done>
  void WaitFor(Done&& done);
  // After a change of state_ from `old`: wakes the sleepers, if any.
  void WakeSleepers(uint32_t old);

  std::atomic<uint32_t> state_{0};
  // The writer's thread while it holds the section (set after the writer flag, cleared before
  // it): only that thread ever finds its own ID here.
  std::atomic<std::thread::id> writer_thread_{};
  int32_t write_depth_ = 0;  // the writer thread's only
};

// Scoped reader and writer sections.
class SCOPED_CAPABILITY ReadSection {
 public:
  explicit ReadSection(ReaderCountGuard& guard) ACQUIRE_SHARED(guard) : guard_(guard) {
    guard_.EnterRead();
  }
  ~ReadSection() RELEASE() { guard_.LeaveRead(); }
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;

 private:
  ReaderCountGuard& guard_;
};

class SCOPED_CAPABILITY WriteSection {
 public:
  explicit WriteSection(ReaderCountGuard& guard) ACQUIRE(guard) : guard_(guard) {
    guard_.EnterWrite();
  }
  ~WriteSection() RELEASE() { guard_.LeaveWrite(); }
  WriteSection(const WriteSection&) = delete;
  WriteSection& operator=(const WriteSection&) = delete;

 private:
  ReaderCountGuard& guard_;
};

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_READER_COUNT_GUARD_H_
