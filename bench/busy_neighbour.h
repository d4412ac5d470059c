// A busy neighbour: another process on the same machine with one thread per CPU that never
// pauses, at normal priority and free to run on any CPU the benchmark may use, as the builds
// and jobs that share a trading host's machine are.
#ifndef MSGPROXY_BENCH_BUSY_NEIGHBOUR_H_
#define MSGPROXY_BENCH_BUSY_NEIGHBOUR_H_

#include <chrono>
#include <memory>

#include "bench_child.h"

namespace msgproxy::bench {

class BusyNeighbour {
 public:
  // Starts the neighbour and waits until all its threads run. It stops by itself after `bound`
  // whatever happens (its own deadline, then an alarm that ends the process), when this object
  // goes, and when the benchmark's main thread ends. Main thread only.
  explicit BusyNeighbour(std::chrono::seconds bound = std::chrono::seconds(60));
  // Stops the neighbour: kills it and reaps it.
  ~BusyNeighbour();
  BusyNeighbour(const BusyNeighbour&) = delete;
  BusyNeighbour& operator=(const BusyNeighbour&) = delete;

  // The neighbour's busy threads; 0 when it did not start.
  int threads() const { return threads_; }

 private:
  std::unique_ptr<BenchChild> child_;
  int threads_ = 0;
};

// The neighbour's process (msgproxy_bench --busy-neighbour SECONDS): one busy thread per CPU
// that the process may use, until SECONDS have passed or its input ends. Returns the exit
// status.
int RunBusyNeighbour(int argc, char** argv);

}  // namespace msgproxy::bench

#endif  // MSGPROXY_BENCH_BUSY_NEIGHBOUR_H_
