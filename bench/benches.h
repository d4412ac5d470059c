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
// Seconds of each latency row's paced stream (MSGPROXY_BENCH_LATENCY_SECONDS, default 2).
size_t LatencySeconds();
// Seconds of the idle figures (MSGPROXY_BENCH_IDLE_SECONDS, default 10).
size_t IdleSeconds();
// One measured iteration per repetition, manual time, min / median / max reported.
benchmark::internal::Benchmark* Configure(benchmark::internal::Benchmark* b);

void RegisterPushBenchmarks();
void RegisterLatencyBenchmarks();
void RegisterMachineStallBenchmarks();
void RegisterScaleBenchmarks();
void RegisterConnectionsBenchmarks();
void RegisterPullChannelBenchmarks();

// The loopback senders' process of the connections group (msgproxy_bench --push-senders
// WORKERS FRAMES). Returns the exit status.
int RunPushSenders(int argc, char** argv);

}  // namespace msgproxy::bench

#endif  // MSGPROXY_BENCH_BENCHES_H_
