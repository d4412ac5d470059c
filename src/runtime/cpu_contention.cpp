/*
 * Holds the process-wide contention record and reads the calling thread's context switches and
 * processor time through getrusage.
 */
#include "runtime/cpu_contention.h"

#include <sys/resource.h>

#include <type_traits>

namespace msgproxy {

static_assert(std::is_trivially_destructible_v<CpuContention>);

CpuContention& CpuContention::Shared() {
  static CpuContention contention;
  return contention;
}

ThreadSchedule ReadThreadSchedule() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return {};
  const auto time = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  // User plus system time: 1 s 200 us and 300 us give 1.0005 s.
  return {usage.ru_nivcsw, usage.ru_nvcsw, time(usage.ru_utime) + time(usage.ru_stime)};
}

}  // namespace msgproxy
