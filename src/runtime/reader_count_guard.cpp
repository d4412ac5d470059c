#include "runtime/reader_count_guard.h"

#include "runtime/cpu_relax.h"

namespace msgproxy {

namespace {

// Writer sections last a few hundred nanoseconds, reader sections about as long: a thread that
// must wait for the other side looks for a few microseconds before it sleeps, so that neither
// the sleep nor the wake-up (a system call on the other side) is paid when the wait is short.
constexpr int kShortWaitSpins = 256;

}  // namespace

template <typename Done>
void ReaderCountGuard::WaitFor(Done&& done) {
  for (int i = 0; i < kShortWaitSpins; ++i) {
    if (done(state_.load(std::memory_order_relaxed))) break;
    CpuRelax();
  }
  for (uint32_t state = state_.load(); !done(state); state = state_.load()) {
    // Announced before sleeping: a change after the announcement sees the flag and wakes us; a
    // change before it makes the wait return at once (the word no longer holds `state`).
    if ((state & kSleepers) == 0 && !state_.compare_exchange_weak(state, state | kSleepers)) {
      continue;
    }
    state_.wait(state | kSleepers);
  }
}

void ReaderCountGuard::WakeSleepers(uint32_t old) {
  if ((old & kSleepers) == 0) return;
  state_.fetch_and(~kSleepers);
  state_.notify_all();  // each sleeper looks again, and announces itself again if it must wait
}

void ReaderCountGuard::EnterRead() {
  if ((state_.fetch_add(1) & kWriter) == 0) return;
  if (writer_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
  // A writer of another thread is inside or waits for the readers: step back so that it can
  // finish, and count in again once it is out.
  for (;;) {
    ReaderLeft();
    WaitFor([](uint32_t state) { return (state & kWriter) == 0; });
    if ((state_.fetch_add(1) & kWriter) == 0) return;
  }
}

void ReaderCountGuard::LeaveRead() { ReaderLeft(); }

void ReaderCountGuard::ReaderLeft() {
  const uint32_t old = state_.fetch_sub(1);
  // The last reader out wakes a writer that waits for the count to reach 0.
  if ((old & kReaderMask) == 1 && (old & kWriter) != 0) WakeSleepers(old);
}

void ReaderCountGuard::EnterWrite() {
  const std::thread::id me = std::this_thread::get_id();
  if (writer_thread_.load(std::memory_order_relaxed) == me) {
    ++write_depth_;
    return;
  }
  uint32_t empty = 0;
  if (!state_.compare_exchange_strong(empty, kWriter)) EnterWriteWaiting();
  writer_thread_.store(me, std::memory_order_relaxed);
  write_depth_ = 1;
}

void ReaderCountGuard::EnterWriteWaiting() {
  // First the writer flag, which one writer holds at a time; readers that come later step back.
  for (;;) {
    uint32_t state = state_.load();
    if ((state & kWriter) == 0) {
      if (state_.compare_exchange_weak(state, state | kWriter)) break;
      continue;
    }
    WaitFor([](uint32_t now) { return (now & kWriter) == 0; });
  }
  // Then the readers inside leave.
  WaitFor([](uint32_t state) { return (state & kReaderMask) == 0; });
}

void ReaderCountGuard::LeaveWrite() {
  if (--write_depth_ > 0) return;
  writer_thread_.store(std::thread::id{}, std::memory_order_relaxed);
  // Readers that stepped back and writers that wait for the flag look again.
  WakeSleepers(state_.fetch_and(~kWriter));
}

}  // namespace msgproxy
