// A thread that calls its owner once per period until it is stopped.
#ifndef MSGPROXY_RUNTIME_TIMER_THREAD_H_
#define MSGPROXY_RUNTIME_TIMER_THREAD_H_

#include <atomic>
#include <cstdint>

#include "runtime/bounded_thread.h"

namespace msgproxy {

// Implemented by the owner of a timer thread; every call runs on that thread. Negative is a
// failure.
class ITimerThreadRunnable {
 public:
  virtual ~ITimerThreadRunnable() = default;
  // Once, before the first wait. Negative ends the thread (without OnTimerThreadEnd).
  virtual int32_t OnTimerThreadStart() = 0;
  // Each time a wait of one period ends without a stop. Negative ends the loop; an exception
  // is caught and dropped.
  virtual int32_t OnTimer() = 0;
  // Once, after the loop.
  virtual int32_t OnTimerThreadEnd() = 0;
};

class CTimerThread {
 public:
  explicit CTimerThread(ITimerThreadRunnable* runnable) : runnable_(runnable) {}
  CTimerThread(const CTimerThread&) = delete;
  CTimerThread& operator=(const CTimerThread&) = delete;
  // Performs Stop.
  virtual ~CTimerThread();

  // The period in milliseconds, 1000 at construction; read afresh before every wait.
  void SetPeriod(int32_t milliseconds) { period_ms_ = milliseconds; }
  int32_t GetPeriod() const { return period_ms_; }

  // Starts the loop; 1 also when a thread is already recorded, 0 if none can be made. The
  // first OnTimer comes one full period later; ticks do not catch up.
  int32_t Start();
  // Stops the loop (a running OnTimer finishes first), waiting at most 5000 ms. May be
  // followed by Start. Not from the timer thread itself.
  void Stop();

 private:
  void Loop(ThreadRunState& state);

  std::atomic<int32_t> period_ms_{1000};
  ITimerThreadRunnable* runnable_;  // not owned
  BoundedThread thread_;
};

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_TIMER_THREAD_H_
