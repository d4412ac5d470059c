// The benchmarks of the live path. scripts/bench.sh runs them; see README.md for the table.
//
//   msgproxy_bench [Google Benchmark flags]   runs the benchmarks
//   msgproxy_bench --pull-server              the pull-data server of the scale benchmarks
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "benches.h"

namespace msgproxy::bench {

size_t PushFrames() { return EnvSize("MSGPROXY_BENCH_FRAMES", 1000000); }

int Repetitions() {
  return static_cast<int>(std::max<size_t>(1, EnvSize("MSGPROXY_BENCH_REPETITIONS", 5)));
}

benchmark::internal::Benchmark* Configure(benchmark::internal::Benchmark* b) {
  return b->Iterations(1)
      ->Repetitions(Repetitions())
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics(
          "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end());
      });
}

}  // namespace msgproxy::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--pull-server") == 0) {
    return msgproxy::bench::RunPullServer(argc, argv);
  }
  msgproxy::bench::RegisterPushBenchmarks();
  msgproxy::bench::RegisterLatencyBenchmarks();
  msgproxy::bench::RegisterScaleBenchmarks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
