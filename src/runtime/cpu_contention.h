// Whether the process's threads are being pushed off their processors by other work: a busy
// neighbour, or more runnable threads than processors. A thread that looks for work before it
// sleeps (AdaptiveSpin) then holds a processor that another thread wants, and the scheduler
// gives it back only in slices of milliseconds; a thread that sleeps at once is woken ahead of
// the busy one. So a looking thread first asks whether it was preempted (an involuntary
// context switch) since its last look; if it was, it reports contention, and for the hold that
// follows no thread of the process looks.
#ifndef MSGPROXY_RUNTIME_CPU_CONTENTION_H_
#define MSGPROXY_RUNTIME_CPU_CONTENTION_H_

#include <atomic>
#include <chrono>
#include <cstdint>

namespace msgproxy {

class CpuContention {
 public:
  using Clock = std::chrono::steady_clock;
  // How long one report keeps the process contended: about a thousand looks of 250 us and
  // more than the scheduler's slices, short enough to look again soon after the load goes.
  static constexpr std::chrono::milliseconds kHold{1000};

  CpuContention() = default;
  CpuContention(const CpuContention&) = delete;
  CpuContention& operator=(const CpuContention&) = delete;

  // The module's (trivially destroyed, so a thread abandoned at a stop that still asks it at
  // exit finds it as it was).
  static CpuContention& Shared();

  // A thread of the process was preempted: contended from `now` until `now` + kHold (or
  // later, when an earlier report holds longer). Thread-safe.
  void Report(Clock::time_point now) {
    const Clock::rep until = (now + kHold).time_since_epoch().count();
    Clock::rep held = until_.load(std::memory_order_relaxed);
    while (held < until && !until_.compare_exchange_weak(held, until, std::memory_order_relaxed)) {
    }
  }
  // Whether a report holds at `now`. Thread-safe.
  bool Contended(Clock::time_point now) const {
    return now.time_since_epoch().count() < until_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<Clock::rep> until_{0};  // steady-clock ticks; 0: never reported
};

// The involuntary context switches of the calling thread so far (getrusage), 0 when they
// cannot be read.
int64_t ThreadPreemptions();

// One thread's watch on its own preemptions. Belongs to the thread that checks; not
// thread-safe.
class PreemptionWatch {
 public:
  using Counter = int64_t (*)();

  // `counter` gives the calling thread's count (tests give their own).
  explicit PreemptionWatch(Counter counter = &ThreadPreemptions) : counter_(counter) {}

  // Whether the count moved since the previous check: the thread was preempted in between
  // (false at the first check, which only takes the count).
  bool PreemptedSinceLastCheck() {
    const int64_t now = counter_();
    const bool moved = checked_ && now != last_;
    last_ = now;
    checked_ = true;
    return moved;
  }

 private:
  Counter counter_;
  int64_t last_ = 0;
  bool checked_ = false;
};

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_CPU_CONTENTION_H_
