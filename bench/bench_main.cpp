// The benchmarks of the live path. scripts/bench.sh runs them; see README.md for the table.
//
//   msgproxy_bench [Google Benchmark flags]   runs the benchmarks
// and, started by the benchmarks themselves as helper processes (bench_child.h):
//   msgproxy_bench --pull-server RECORDS LENGTH      the pull-data server (pull_server.h)
//   msgproxy_bench --busy-neighbour SECONDS          a busy neighbour (busy_neighbour.h)
//   msgproxy_bench --push-senders WORKERS FRAMES     loopback senders (connections_bench.cpp)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "benches.h"
#include "busy_neighbour.h"
#include "pull_server.h"

namespace msgproxy::bench {

size_t PushFrames() { return EnvSize("MSGPROXY_BENCH_FRAMES", 1000000); }

size_t IdleSeconds() { return EnvSize("MSGPROXY_BENCH_IDLE_SECONDS", 10); }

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
  namespace b = msgproxy::bench;
  if (argc > 1 && std::strcmp(argv[1], "--pull-server") == 0) return b::RunPullServer(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--busy-neighbour") == 0) {
    return b::RunBusyNeighbour(argc, argv);
  }
  if (argc > 1 && std::strcmp(argv[1], "--push-senders") == 0) return b::RunPushSenders(argc, argv);
  b::RegisterPushBenchmarks();
  b::RegisterLatencyBenchmarks();
  b::RegisterMachineStallBenchmarks();
  b::RegisterScaleBenchmarks();
  b::RegisterConnectionsBenchmarks();
  b::RegisterPullChannelBenchmarks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
