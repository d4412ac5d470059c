// How many processors the process may run on.
#ifndef MSGPROXY_RUNTIME_CPU_COUNT_H_
#define MSGPROXY_RUNTIME_CPU_COUNT_H_

#include <sched.h>

#include <thread>

namespace msgproxy {

// The processors of the calling thread's affinity mask (as taskset or a container leaves it),
// at least 1. Busy waits that pay off only with a processor to spare ask this first.
inline int UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_CPU_COUNT_H_
