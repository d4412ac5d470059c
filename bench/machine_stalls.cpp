// The machine's own stalls, beside the latency rows: a thread on the first CPU (where the
// module's I/O thread and the anchors' receivers run) and one on the last (the sender's) spin
// on the clock for as long as a latency row sends, and count every gap in their own progress.
// A gap is time the CPU gave to something else: an interrupt, another thread, or, on a virtual
// machine, the host running something else on that CPU. A frame that arrives during a gap on
// a CPU of its path (the sender's, the receiving thread's) waits for the gap's end, so the
// latency rows' p99 is read against these counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>

#include "bench_support.h"
#include "benches.h"

namespace msgproxy::bench {

namespace {

constexpr int64_t kCountedGapNs = 10000;  // shorter gaps: the clock's and the cache's own noise

// What one spinning thread saw.
struct Stalls {
  int64_t over_20us = 0;
  int64_t over_50us = 0;
  int64_t over_100us = 0;
  int64_t lost_ns = 0;  // the sum of the gaps over kCountedGapNs
  int64_t longest_ns = 0;
};

Stalls SpinAndCount(int64_t duration_ns) {
  Stalls stalls;
  int64_t previous = NowNs();
  const int64_t end = previous + duration_ns;
  while (previous < end) {
    const int64_t now = NowNs();
    const int64_t gap = now - previous;
    previous = now;
    if (gap <= kCountedGapNs) continue;
    stalls.lost_ns += gap;
    stalls.longest_ns = std::max(stalls.longest_ns, gap);
    if (gap > 20000) ++stalls.over_20us;
    if (gap > 50000) ++stalls.over_50us;
    if (gap > 100000) ++stalls.over_100us;
  }
  return stalls;
}

void MachineStalls(benchmark::State& state) {
  const int64_t duration_ns = static_cast<int64_t>(LatencySeconds()) * 1000000000LL;
  for (auto _ : state) {
    std::array<Stalls, 2> seen;
    std::thread first([&] {
      PinThread(0);
      seen[0] = SpinAndCount(duration_ns);
    });
    RunPinned(-1, [&] { seen[1] = SpinAndCount(duration_ns); });
    first.join();
    const double seconds = static_cast<double>(duration_ns) / 1e9;
    state.SetIterationTime(seconds);
    Stalls sum;
    for (const Stalls& s : seen) {
      sum.over_20us += s.over_20us;
      sum.over_50us += s.over_50us;
      sum.over_100us += s.over_100us;
      sum.lost_ns += s.lost_ns;
      sum.longest_ns = std::max(sum.longest_ns, s.longest_ns);
    }
    const double per_cpu_second = 1.0 / (seen.size() * seconds);
    state.counters["stalls_20us_per_s"] = static_cast<double>(sum.over_20us) * per_cpu_second;
    state.counters["stalls_50us_per_s"] = static_cast<double>(sum.over_50us) * per_cpu_second;
    state.counters["stalls_100us_per_s"] = static_cast<double>(sum.over_100us) * per_cpu_second;
    // The share of each CPU's time lost in gaps over 10 µs: about the share of frames that
    // meet one on that CPU.
    state.counters["stalled_percent"] =
        100.0 * static_cast<double>(sum.lost_ns) * per_cpu_second / 1e9;
    state.counters["longest_stall_us"] = static_cast<double>(sum.longest_ns) / 1000;
  }
}

}  // namespace

void RegisterMachineStallBenchmarks() {
  Configure(benchmark::RegisterBenchmark("latency/machine_stalls", MachineStalls));
}

}  // namespace msgproxy::bench
