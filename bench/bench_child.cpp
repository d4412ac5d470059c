/*
 * Runs a copy of the current binary with two pipes as its standard input and output and exchanges
 * newline-ended text with it. The parent builds a BenchChild, writes and reads lines, then
 * destroys it, which closes the child's input, waits for its exit and kills it once the grace is
 * over. On the other side a helper first ties its life to its parent and may then sit until its
 * input ends, so closing one pipe is the normal signal to stop. The timed waits count towards a
 * steady-clock deadline fixed at their start, so interrupted calls do not lengthen them.
 */
#include "bench_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace msgproxy::bench {

namespace {

using Ms = std::chrono::milliseconds;

// Milliseconds left until `deadline`, at least 0.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

BenchChild::BenchChild(const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps these pipe ends out of the child; the copies made by dup2 on 0 and 1 lose
  // the flag. A copy of to_child[1] left open in the child would keep it from ever reading the end
  // of its input.
  if (pipe2(to_child, O_CLOEXEC) != 0) return;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::string self = "/proc/self/exe";
  std::vector<char*> argv{self.data()};
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends. If it kept from_child[1], ReadLine would not see the end
  // of the output after the child has gone.
  close(to_child[0]);
  close(from_child[1]);
  input_ = to_child[1];
  output_ = from_child[0];
}

BenchChild::~BenchChild() {
  if (input_ >= 0) close(input_);
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + grace_;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && MsLeft(deadline) > 0) {
      usleep(1000);
    }
    // Still 0 only when the grace ran out. After a successful waitpid the pid may belong to
    // another process, so it must not be signalled.
    if (done == 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (output_ >= 0) close(output_);
}

bool BenchChild::ReadLine(std::string* line, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // One read may bring several lines or a part of one, so the remainder stays in pending_:
    // "a\nb" gives "a" now, and "b" waits for its own newline.
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (output_ < 0) return false;
    pollfd entry{output_, POLLIN, 0};
    const int ready = poll(&entry, 1, MsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(output_, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

bool BenchChild::WriteLine(const std::string& line) {
  if (input_ < 0) return false;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(input_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

void BindToParent() {
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent || parent == 1) std::_Exit(1);  // the parent went before the prctl
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // A write to a parent that has closed its end must end the helper, not hang it.
  signal(SIGPIPE, SIG_DFL);
}

void WaitForInputEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char byte;
  for (;;) {
    pollfd entry{0, POLLIN, 0};
    const int ready = poll(&entry, 1, MsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    // Bytes that arrive are dropped; the wait goes on until the end of input, an error or the
    // deadline.
    const ssize_t got = read(0, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
  }
}

}  // namespace msgproxy::bench
