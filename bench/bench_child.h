// Helper processes of the benchmarks: this binary run again in a mode of its own (a pull-data
// server, loopback senders, a busy neighbour), talking to the measuring process in lines over
// its standard input and output. Their threads, memory and CPU stay out of the figures of the
// process that measures, and a helper never outlives it.
#ifndef MSGPROXY_BENCH_BENCH_CHILD_H_
#define MSGPROXY_BENCH_BENCH_CHILD_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace msgproxy::bench {

class BenchChild {
 public:
  // Starts /proc/self/exe with `args` (the mode flag first). Call it from the benchmark's main
  // thread: the child ends when the thread that started it ends (see BindToParent).
  explicit BenchChild(const std::vector<std::string>& args);
  // Closes the child's input (it ends when it reads the end), kills it (SIGKILL) unless it has
  // ended within `grace`, and reaps it.
  ~BenchChild();
  BenchChild(const BenchChild&) = delete;
  BenchChild& operator=(const BenchChild&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line the child writes, without its end; false at the end of its output or when
  // none comes within `limit`.
  bool ReadLine(std::string* line, std::chrono::milliseconds limit);
  // Writes `line` and a line end to the child's input; false when the child is gone.
  bool WriteLine(const std::string& line);
  // How long the destructor waits for the child to end by itself before it kills it.
  void SetGrace(std::chrono::milliseconds grace) { grace_ = grace; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;   // the child's standard input
  int output_ = -1;  // the child's standard output
  std::string pending_;
  std::chrono::milliseconds grace_{2000};
};

// First call in a helper process: the kernel kills it (SIGKILL) when the thread that started it
// ends, and it exits at once if that has happened already. Its standard output is unbuffered
// from now on, so that each line reaches the parent when it is written.
void BindToParent();

// In a helper: waits until the parent closes the helper's input or `limit` passes.
void WaitForInputEnd(std::chrono::milliseconds limit);

}  // namespace msgproxy::bench

#endif  // MSGPROXY_BENCH_BENCH_CHILD_H_
