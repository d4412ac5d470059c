#include "proxy/reader_count_guard.h"

namespace msgproxy {

namespace {

// Writer sections last a few hundred nanoseconds, reader sections about as long: a thread that
// must wait for the other side looks for a few microseconds before it sleeps, so that neither
// the sleep nor the wake-up (a system call on the other side) is paid when the wait is short.
constexpr int kShortWaitSpins = 256;

template <typename Done>
bool SpinBriefly(Done&& done) {
  for (int i = 0; i < kShortWaitSpins; ++i) {
    if (done()) return true;
    __builtin_ia32_pause();
  }
  return done();
}

}  // namespace

void ReaderCountGuard::EnterRead() {
  readers_.fetch_add(1);
  if (writer_inside_.load() == 0 || writer_thread_.load() == std::this_thread::get_id()) return;
  // A writer of another thread is inside: step back so that it can finish, then announce
  // ourselves while holding the mutex, which keeps the next writer out until we are counted.
  // Waiting for the mutex only once the writer is out spares it a wake-up call at its exit.
  ReaderLeft();
  SpinBriefly([this] { return writer_inside_.load(std::memory_order_relaxed) == 0; });
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  readers_.fetch_add(1);
}

void ReaderCountGuard::LeaveRead() { ReaderLeft(); }

void ReaderCountGuard::ReaderLeft() {
  if (readers_.fetch_sub(1) == 1 && writer_inside_.load() != 0) readers_.notify_all();
}

void ReaderCountGuard::EnterWrite() {
  mutex_.lock();
  if (write_depth_++ > 0) return;
  // The thread is published by the store of writer_inside_ below (a reader that sees the flag
  // also sees the thread). That store must come before the count is read, as the count's
  // increment comes before a reader looks at the flag: only it needs the full fence.
  writer_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  writer_inside_.store(1, std::memory_order_seq_cst);
  if (SpinBriefly([this] { return readers_.load() == 0; })) return;
  for (int32_t n = readers_.load(); n != 0; n = readers_.load()) readers_.wait(n);
}

void ReaderCountGuard::LeaveWrite() {
  if (--write_depth_ == 0) {
    // A reader that still sees the old flag only steps back and waits for the mutex.
    writer_inside_.store(0, std::memory_order_release);
    writer_thread_.store(std::thread::id{}, std::memory_order_relaxed);
  }
  mutex_.unlock();
}

}  // namespace msgproxy
