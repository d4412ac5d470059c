// Whether the process's threads are being pushed off their processors by other work: a busy
// neighbour, or more runnable threads than processors. A thread that looks for work before it
// sleeps (AdaptiveSpin) then holds a processor that another thread wants, and the scheduler
// gives it back only in slices of milliseconds; a thread that sleeps at once is woken ahead of
// the busy one. So a looking thread first asks whether, since its last look, it was preempted
// (an involuntary context switch) and then kept off a processor for long (PreemptionWatch); if
// it was, it reports contention, and for the hold that follows no thread of the process looks.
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
    reports_.fetch_add(1, std::memory_order_relaxed);
    const Clock::rep until = (now + kHold).time_since_epoch().count();
    Clock::rep held = until_.load(std::memory_order_relaxed);
    while (held < until && !until_.compare_exchange_weak(held, until, std::memory_order_relaxed)) {
    }
  }
  // Whether a report holds at `now`. Thread-safe.
  bool Contended(Clock::time_point now) const {
    return now.time_since_epoch().count() < until_.load(std::memory_order_relaxed);
  }
  // Reports so far (benchmarks show them beside their figures). Thread-safe.
  uint64_t reports() const { return reports_.load(std::memory_order_relaxed); }

 private:
  std::atomic<Clock::rep> until_{0};  // steady-clock ticks; 0: never reported
  std::atomic<uint64_t> reports_{0};
};

// What the kernel counts of the calling thread (getrusage): its involuntary context switches
// (preemptions), its voluntary ones (it slept or waited) and the processor time it has had; all
// 0 when they cannot be read.
struct ThreadSchedule {
  int64_t preemptions = 0;
  int64_t sleeps = 0;
  std::chrono::nanoseconds cpu{0};
};
ThreadSchedule ReadThreadSchedule();

// One thread's watch on its own preemptions. Belongs to the thread that checks; not
// thread-safe.
class PreemptionWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using Reader = ThreadSchedule (*)();
  // A preemption that kept the thread off a processor this long is another thread's slice, not
  // a kernel worker's turn (tens of microseconds) nor a move to another processor.
  static constexpr std::chrono::microseconds kLongWait{500};

  // `reader` gives the calling thread's counts (tests give their own).
  explicit PreemptionWatch(Reader reader = &ReadThreadSchedule) : reader_(reader) {}

  // Whether, between the previous check and this one at `now`, the thread was preempted and
  // waited for a processor for kLongWait or more: it was preempted, it did not sleep of its own
  // accord (which would hide the wait among the sleep), and the time passed exceeds the
  // processor time it had by at least kLongWait. False at the first check, which only takes the
  // counts.
  bool LongPreemptionSinceLastCheck(Clock::time_point now) {
    const ThreadSchedule counts = reader_();
    const bool judged = checked_ && counts.preemptions != last_.preemptions &&
                        counts.sleeps == last_.sleeps;
    const bool long_wait = judged && (now - last_at_) - (counts.cpu - last_.cpu) >= kLongWait;
    last_ = counts;
    last_at_ = now;
    checked_ = true;
    return long_wait;
  }

 private:
  Reader reader_;
  ThreadSchedule last_;
  Clock::time_point last_at_{};
  bool checked_ = false;
};

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_CPU_CONTENTION_H_
