// Time as the module reads it: whole seconds since 1970, through a clock that tests replace.
#ifndef MSGPROXY_RUNTIME_CLOCK_H_
#define MSGPROXY_RUNTIME_CLOCK_H_

#include <atomic>
#include <cstdint>
#include <string>

namespace msgproxy {

class IClock {
 public:
  virtual ~IClock() = default;
  // Seconds since 1970 (UTC).
  virtual int64_t Now() = 0;
};

// The system's clock; shared, stateless.
IClock& SystemClock();

// A clock that moves only when told to; safe to read from any thread.
class ManualClock final : public IClock {
 public:
  explicit ManualClock(int64_t start) : now_(start) {}
  int64_t Now() override { return now_.load(); }
  void Set(int64_t now) { now_ = now; }
  void Advance(int64_t seconds) { now_ += seconds; }

 private:
  std::atomic<int64_t> now_;
};

// Local-time readings of a time: yyyymmdd, hhmm, and the "%Y%m%d-%H%M%S" text. LocalDate
// returns -1 when the time cannot be broken down.
int32_t LocalDate(int64_t time);
int32_t LocalHourMinute(int64_t time);
std::string LocalTimeText(int64_t time);

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_CLOCK_H_
