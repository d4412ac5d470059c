#include "runtime/cpu_contention.h"

#include <sys/resource.h>

#include <type_traits>

namespace msgproxy {

static_assert(std::is_trivially_destructible_v<CpuContention>);

CpuContention& CpuContention::Shared() {
  static CpuContention contention;
  return contention;
}

int64_t ThreadPreemptions() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return usage.ru_nivcsw;
}

}  // namespace msgproxy
