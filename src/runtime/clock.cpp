#include "runtime/clock.h"

#include <time.h>

#include <ctime>

namespace msgproxy {

namespace {

class SystemClockImpl final : public IClock {
 public:
  // Whole seconds: the coarse clock is exact enough and costs a fraction of a precise reading
  // (the frame thread reads it for every data frame).
  int64_t Now() override {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return std::time(nullptr);
    return static_cast<int64_t>(now.tv_sec);
  }
};

bool BreakDown(int64_t time, std::tm& out) {
  std::time_t t = static_cast<std::time_t>(time);
  return localtime_r(&t, &out) != nullptr;
}

}  // namespace

IClock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

int32_t LocalDate(int64_t time) {
  std::tm tm{};
  if (!BreakDown(time, tm) || tm.tm_year < 70) return -1;
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

int32_t LocalHourMinute(int64_t time) {
  std::tm tm{};
  if (!BreakDown(time, tm)) return 0;
  return tm.tm_hour * 100 + tm.tm_min;
}

std::string LocalTimeText(int64_t time) {
  std::tm tm{};
  if (!BreakDown(time, tm)) return std::string();
  char text[32];
  size_t n = std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &tm);
  return std::string(text, n);
}

}  // namespace msgproxy
