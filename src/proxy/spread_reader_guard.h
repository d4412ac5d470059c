// A reader-count lock for data that many threads read all the time and that changes rarely:
// the host's notification sinks, read for every record that any worker's frame thread
// notifies. It keeps ReaderCountGuard's contract (readers never wait for each other; a writer
// waits for the readers inside and keeps new ones out; the writer thread may read and write
// again inside its own section; a thread that reads must never become a writer of the same
// guard), but a reader counts itself in a slot of its own: one of kSlots cache lines, picked
// once per thread. With one shared count, every notification of every worker changed the
// same cache line, and the frame threads of eight busy workers spent a quarter of their time
// waiting for it.
#ifndef MSGPROXY_PROXY_SPREAD_READER_GUARD_H_
#define MSGPROXY_PROXY_SPREAD_READER_GUARD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "runtime/thread_annotations.h"

namespace msgproxy {

class CAPABILITY("guard") SpreadReaderGuard {
 public:
  SpreadReaderGuard() = default;
  SpreadReaderGuard(const SpreadReaderGuard&) = delete;
  SpreadReaderGuard& operator=(const SpreadReaderGuard&) = delete;

  // Reader section: never waits for other readers; waits while a writer of another thread
  // holds the section or waits for it. Any thread; leave it on the thread that entered it.
  void EnterRead() ACQUIRE_SHARED();
  void LeaveRead() RELEASE_SHARED();
  // Writer section: re-entrant for its thread; waits until no reader is inside and keeps new
  // readers out until the matching LeaveWrite. Must not be called by a thread that reads.
  void EnterWrite() ACQUIRE();
  void LeaveWrite() RELEASE();
  // Tells the analysis that the calling thread holds the writer section (where the section
  // was opened by a caller it cannot see, such as a lambda run inside it).
  void AssertWriter() const ASSERT_CAPABILITY(this) {}

  // Readers counted at this moment (a reader stepping back from a writer counts briefly).
  int32_t ReaderCount() const;
  // Whether a writer holds the section or waits in it for the readers to leave.
  bool WriterInside() const { return writer_.load() != 0; }

 private:
  static constexpr size_t kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<int32_t> readers{0};
  };
  // The calling thread's slot.
  Slot& OwnSlot();

  Slot slots_[kSlots];
  // 1 while a writer holds the section or waits for the readers inside; readers that find it
  // set step back and wait on it.
  alignas(64) std::atomic<uint32_t> writer_{0};
  // Counts the readers that left while a writer was waiting, so that the last one wakes it.
  std::atomic<uint32_t> leaves_{0};
  // The writer's thread while it holds the section: only that thread ever finds its own ID.
  std::atomic<std::thread::id> writer_thread_{};
  int32_t write_depth_ = 0;  // the writer thread's only
  std::mutex writers_;       // held by the writer for its whole section: one writer at a time
};

// Scoped reader and writer sections.
class SCOPED_CAPABILITY SpreadReadSection {
 public:
  explicit SpreadReadSection(SpreadReaderGuard& guard) ACQUIRE_SHARED(guard) : guard_(guard) {
    guard_.EnterRead();
  }
  ~SpreadReadSection() RELEASE() { guard_.LeaveRead(); }
  SpreadReadSection(const SpreadReadSection&) = delete;
  SpreadReadSection& operator=(const SpreadReadSection&) = delete;

 private:
  SpreadReaderGuard& guard_;
};

class SCOPED_CAPABILITY SpreadWriteSection {
 public:
  explicit SpreadWriteSection(SpreadReaderGuard& guard) ACQUIRE(guard) : guard_(guard) {
    guard_.EnterWrite();
  }
  ~SpreadWriteSection() RELEASE() { guard_.LeaveWrite(); }
  SpreadWriteSection(const SpreadWriteSection&) = delete;
  SpreadWriteSection& operator=(const SpreadWriteSection&) = delete;

 private:
  SpreadReaderGuard& guard_;
};

}  // namespace msgproxy

#endif  // MSGPROXY_PROXY_SPREAD_READER_GUARD_H_
