#include "runtime/timer_thread.h"

#include "runtime/thread_name.h"

namespace msgproxy {

CTimerThread::~CTimerThread() { Stop(); }

int32_t CTimerThread::Start() {
  if (thread_.IsRecorded()) return 1;
  return thread_.Start([this](ThreadRunState& state) { Loop(state); }) ? 1 : 0;
}

void CTimerThread::Stop() { thread_.Stop(); }

void CTimerThread::Loop(ThreadRunState& state) {
  NameThisThread(kTimerThreadName);
  ITimerThreadRunnable* runnable = runnable_;
  if (runnable->OnTimerThreadStart() < 0) return;
  // The stop flag is read before the period: once a stop is pending this loop touches nothing
  // of the owner but its final callback (claimed, so an abandoning Stop cannot overtake it).
  while (!state.stop.load()) {
    int32_t period = period_ms_.load();
    if (state.WaitStop(std::chrono::milliseconds(period < 0 ? 0 : period))) break;
    int32_t status = 0;
    try {
      status = runnable->OnTimer();
    } catch (...) {
      status = 0;
    }
    if (state.abandoned.load()) return;
    if (status < 0) break;
  }
  if (!state.ClaimEnd()) return;
  runnable->OnTimerThreadEnd();
}

}  // namespace msgproxy
