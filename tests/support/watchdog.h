// A time limit for tests whose failure mode is a hang (a deadlock, a thread that never ends):
// when the limit passes before the watchdog is destroyed, it prints what was running and aborts
// the whole test binary, so that CI fails loudly at once instead of waiting for its time-out.
#ifndef MSGPROXY_TESTS_SUPPORT_WATCHDOG_H_
#define MSGPROXY_TESTS_SUPPORT_WATCHDOG_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace msgproxy::test {

class Watchdog {
 public:
  // Starts the clock; `what` names the guarded test in the failure message.
  Watchdog(std::string what, std::chrono::milliseconds limit);
  // Stops the clock (the guarded code ended in time).
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Names the step now running, for the failure message.
  void Step(std::string step);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mutex_
  std::string what_;
  std::string step_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_WATCHDOG_H_
