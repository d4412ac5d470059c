// How long a thread that waits for work looks for it before it sleeps.
#ifndef MSGPROXY_RUNTIME_ADAPTIVE_SPIN_H_
#define MSGPROXY_RUNTIME_ADAPTIVE_SPIN_H_

#include <chrono>
#include <cstdint>

namespace msgproxy {

// The look before a sleep: the whole look while work comes close together, half as long after
// each look that found nothing (down to none, so an idle or slow source costs next to nothing),
// and the whole look again once work comes within a whole look of the start of a wait, found
// or woken for. Belongs to the one thread that waits; not thread-safe.
class AdaptiveSpin {
 public:
  using Clock = std::chrono::steady_clock;

  // A whole look of `full`; zero never looks.
  explicit AdaptiveSpin(std::chrono::microseconds full = std::chrono::microseconds(0))
      : full_(full), now_(full) {}

  void SetFull(std::chrono::microseconds full) { full_ = now_ = full; }
  bool enabled() const { return full_.count() > 0; }

  // Calls `found` (a test that may be costly: the clock is read every 16 calls) until it is
  // true or the look ends; gives whether it became true. `*started` is when the wait began.
  template <typename Found>
  bool Look(Found found, Clock::time_point* started) {
    *started = Clock::now();
    if (now_.count() <= 0) return false;
    const Clock::time_point until = *started + now_;
    bool got = false;
    for (uint32_t n = 0;; ++n) {
      if (found()) {
        got = true;
        break;
      }
      __builtin_ia32_pause();
      if (n % 16 == 15 && Clock::now() >= until) break;
    }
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
  std::chrono::microseconds full_;
  std::chrono::microseconds now_;  // the next look
};

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_ADAPTIVE_SPIN_H_
