#include "busy_neighbour.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace msgproxy::bench {

BusyNeighbour::BusyNeighbour(std::chrono::seconds bound) {
  child_ = std::make_unique<BenchChild>(
      std::vector<std::string>{"--busy-neighbour", std::to_string(bound.count())});
  // Killed, not waited for: a neighbour has nothing to finish.
  child_->SetGrace(std::chrono::milliseconds(0));
  std::string line;
  if (child_->started() && child_->ReadLine(&line, std::chrono::seconds(10)) &&
      line.rfind("busy ", 0) == 0) {
    threads_ = std::atoi(line.c_str() + 5);
  }
}

BusyNeighbour::~BusyNeighbour() = default;

int RunBusyNeighbour(int argc, char** argv) {
  BindToParent();
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
  // The last resort if the threads' own deadline is missed: SIGALRM ends the process.
  alarm(static_cast<unsigned>(seconds) + 2);
  const int64_t deadline_ns = NowNs() + int64_t{seconds} * 1000000000;
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> threads;
  const int count = AllowedCpus();
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      running.fetch_add(1);
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // Work without memory traffic; the clock is read once in a while.
        for (int k = 0; k < 4096; ++k) benchmark::DoNotOptimize(n += static_cast<uint64_t>(k));
        if (NowNs() >= deadline_ns) break;
      }
    });
  }
  while (running.load() < count) std::this_thread::yield();
  std::printf("busy %d\n", count);
  WaitForInputEnd(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  return 0;
}

}  // namespace msgproxy::bench
