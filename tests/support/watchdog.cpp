/*
 * Guards a test with a thread that waits on a condition variable until the destructor sets done_
 * or the limit passes, and aborts the process in the second case.
 */
#include "support/watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace msgproxy::test {

Watchdog::Watchdog(std::string what, std::chrono::milliseconds limit) : what_(std::move(what)) {
  thread_ = std::thread([this, limit] {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate copes with spurious wake-ups and with a done_ set before the wait begins.
    // After a time-out the lock is held again, so step_ can be read below.
    if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
    std::fprintf(stderr, "watchdog: %s still running after %lld ms (step: %s); aborting\n",
                 what_.c_str(), static_cast<long long>(limit.count()), step_.c_str());
    std::fflush(stderr);
    std::abort();
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  // The lock must be free by now, because the thread needs it to wake and return.
  thread_.join();
}

void Watchdog::Step(std::string step) {
  std::lock_guard<std::mutex> lock(mutex_);
  step_ = std::move(step);
}

}  // namespace msgproxy::test
