// A lock for data that many threads read and few change: readers never wait for each other,
// a writer waits for the readers inside and keeps new ones out.
//
// A writer holds a re-entrant mutex and waits until the reader count is 0; the last reader to
// leave wakes it at once. A reader announces itself by counting up and, when it finds a writer
// of another thread inside, steps back and waits for the mutex. The writer thread may read and
// write again inside its own writer section. A thread that is a reader must never become a
// writer of the same guard (it would wait for itself).
#ifndef MSGPROXY_PROXY_READER_COUNT_GUARD_H_
#define MSGPROXY_PROXY_READER_COUNT_GUARD_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace msgproxy {

class ReaderCountGuard {
 public:
  ReaderCountGuard() = default;
  ReaderCountGuard(const ReaderCountGuard&) = delete;
  ReaderCountGuard& operator=(const ReaderCountGuard&) = delete;

  // Reader section: never waits for other readers; waits while a writer of another thread
  // holds the section. Any thread; the writer thread may also read inside its section.
  void EnterRead();
  void LeaveRead();
  // Writer section: re-entrant for its thread; waits until no reader is inside and keeps new
  // readers out until the matching LeaveWrite. Must not be called by a thread that reads.
  void EnterWrite();
  void LeaveWrite();

  // Readers counted at this moment (a reader stepping back from a writer counts briefly).
  int32_t ReaderCount() const { return readers_.load(); }
  // Whether a writer holds the section or waits in it for the readers to leave.
  bool WriterInside() const { return writer_inside_.load() != 0; }

 private:
  void ReaderLeft();

  std::recursive_mutex mutex_;
  std::atomic<int32_t> readers_{0};
  std::atomic<int32_t> writer_inside_{0};  // 1 while a writer holds (or waits in) the section
  std::atomic<std::thread::id> writer_thread_{};
  int32_t write_depth_ = 0;  // guarded by mutex_
};

// Scoped reader and writer sections.
class ReadSection {
 public:
  explicit ReadSection(ReaderCountGuard& guard) : guard_(guard) { guard_.EnterRead(); }
  ~ReadSection() { guard_.LeaveRead(); }
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;

 private:
  ReaderCountGuard& guard_;
};

class WriteSection {
 public:
  explicit WriteSection(ReaderCountGuard& guard) : guard_(guard) { guard_.EnterWrite(); }
  ~WriteSection() { guard_.LeaveWrite(); }
  WriteSection(const WriteSection&) = delete;
  WriteSection& operator=(const WriteSection&) = delete;

 private:
  ReaderCountGuard& guard_;
};

}  // namespace msgproxy

#endif  // MSGPROXY_PROXY_READER_COUNT_GUARD_H_
