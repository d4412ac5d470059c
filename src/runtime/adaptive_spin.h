// How long a thread that waits for work looks for it before it sleeps.
#ifndef MSGPROXY_RUNTIME_ADAPTIVE_SPIN_H_
#define MSGPROXY_RUNTIME_ADAPTIVE_SPIN_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "runtime/cpu_contention.h"
#include "runtime/cpu_relax.h"

namespace msgproxy {

// How many threads may look for work at the same time. A host with many busy connections would
// otherwise have two looking threads per connection, more than it has processors; a thread
// that finds the budget spent sleeps at once, as without a look. Thread-safe.
class LookBudget {
 public:
  explicit LookBudget(int most) : most_(most) {}
  LookBudget(const LookBudget&) = delete;
  LookBudget& operator=(const LookBudget&) = delete;

  // The module's: half the processors the process may use, at least one.
  static LookBudget& Shared();

  // Takes a place; false when all are taken.
  bool TryTake() {
    if (taken_.fetch_add(1, std::memory_order_relaxed) < most_) return true;
    taken_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void Give() { taken_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const int most_;
  std::atomic<int> taken_{0};
};

// The look before a sleep: the whole look while work comes close together, half as long after
// each look that found nothing (down to none, so an idle or slow source costs next to nothing),
// and the whole look again once work comes within a whole look of the start of a wait, found
// or woken for. A look needs a place in its budget, and the processors free of contention: a
// thread that was preempted since its last wait and then kept off a processor for long
// (PreemptionWatch) reports contention and does not look, nor does any thread while a report
// holds (CpuContention). A short preemption (a kernel worker's turn, a move to another
// processor) says nothing of the load and leaves the looks as they were; a busy neighbour
// keeps the thread waiting a scheduler slice. Belongs to the one thread that waits; not
// thread-safe.
class AdaptiveSpin {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  // A whole look of `full`; zero never looks. `budget` and `contention` (not owned, may not be
  // null) must outlive the object; `schedule` reads the waiting thread's context switches and
  // processor time, and `now` gives the time at which they are judged and contention is asked
  // for (tests give their own of both).
  explicit AdaptiveSpin(std::chrono::microseconds full = std::chrono::microseconds(0),
                        LookBudget* budget = &LookBudget::Shared(),
                        CpuContention* contention = &CpuContention::Shared(),
                        PreemptionWatch::Reader schedule = &ReadThreadSchedule,
                        Now now = &Clock::now)
      : full_(full),
        now_(full),
        budget_(budget),
        contention_(contention),
        watch_(schedule),
        clock_(now) {}

  void SetFull(std::chrono::microseconds full) { full_ = now_ = full; }
  bool enabled() const { return full_.count() > 0; }

  // Calls `found` (a test that may be costly: the clock is read every 16 calls) until it is
  // true or the look ends; gives whether it became true. `*started` is when the wait began.
  // Without a place in the budget, or under contention, there is no look (and the next look
  // keeps its length).
  template <typename Found>
  bool Look(Found found, Clock::time_point* started) {
    *started = Clock::now();
    // Asked at every wait, a look or not, so that a preemption is always judged against the
    // thread's previous wait, never against one long past.
    if (!Uncontended(clock_()) || now_.count() <= 0 || !budget_->TryTake()) return false;
    const Clock::time_point until = *started + now_;
    bool got = false;
    for (uint32_t n = 0;; ++n) {
      if (found()) {
        got = true;
        break;
      }
      CpuRelax();
      if (n % 16 == 15 && Clock::now() >= until) break;
    }
    budget_->Give();
    now_ = got ? full_ : now_ / 2;
    if (now_ < full_ / 64) now_ = std::chrono::microseconds(0);
    return got;
  }

  // After a sleep that ended with work: work a whole look from `started` would have found
  // brings the whole look back.
  void Slept(Clock::time_point started) {
    if (enabled() && Clock::now() - started <= full_) now_ = full_;
  }

 private:
  // Whether the thread may look at `now`: no report holds, and it was not kept off its
  // processor by a preemption since it last asked (else it reports contention). One system
  // call.
  bool Uncontended(Clock::time_point now) {
    if (watch_.LongPreemptionSinceLastCheck(now)) contention_->Report(now);
    return !contention_->Contended(now);
  }

  std::chrono::microseconds full_;
  std::chrono::microseconds now_;  // the next look
  LookBudget* budget_;
  CpuContention* contention_;
  PreemptionWatch watch_;
  Now clock_;
};

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_ADAPTIVE_SPIN_H_
