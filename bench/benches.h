// Registration of the benchmark groups and the settings they share.
#ifndef MSGPROXY_BENCH_BENCHES_H_
#define MSGPROXY_BENCH_BENCHES_H_

#include <benchmark/benchmark.h>

#include <cstddef>

namespace msgproxy::bench {

// Frames per push throughput run (MSGPROXY_BENCH_FRAMES, default 1000000).
size_t PushFrames();
// Repetitions of each figure (MSGPROXY_BENCH_REPETITIONS, default 5).
int Repetitions();
// One measured iteration per repetition, manual time, min / median / max reported.
benchmark::internal::Benchmark* Configure(benchmark::internal::Benchmark* b);

void RegisterPushBenchmarks();
void RegisterLatencyBenchmarks();
void RegisterScaleBenchmarks();

// Serves the pull-data answers of the scale and pull benchmarks in a process of its own, so
// that its memory and CPU stay out of the module's figures. Returns the exit status.
int RunPullServer(int argc, char** argv);

}  // namespace msgproxy::bench

#endif  // MSGPROXY_BENCH_BENCHES_H_
