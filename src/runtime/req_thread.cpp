#include "runtime/req_thread.h"

namespace msgproxy {

CReqThread::~CReqThread() { Stop(); }

int32_t CReqThread::Start() {
  if (thread_.IsRecorded()) return 1;
  return thread_.Start([this](ThreadRunState& state) { Loop(state); }) ? 1 : 0;
}

void CReqThread::Stop() {
  if (!thread_.IsRecorded()) return;
  thread_.Stop(kThreadStopWait, [this] {
    if (CReqQueue* queue = queue_.load()) queue->Wake();
  });
  queue_ = nullptr;
}

void CReqThread::Loop(ThreadRunState& state) {
  IReqThreadRunnable* runnable = runnable_;
  CReqQueue* queue = nullptr;
  if (runnable->GetReqQueue(&queue) < 0 || queue == nullptr || state.abandoned.load()) return;
  if (runnable->OnReqThreadStart() < 0 || state.abandoned.load()) return;
  queue_.store(queue);
  // The stop flag is looked at between requests: a pending stop wins over queued requests,
  // and the thread sleeps only when the queue is empty.
  while (!state.stop.load()) {
    std::unique_ptr<CReqBase> request = queue->WaitReq(state.stop);
    if (!request) break;
    int32_t status = 0;
    try {
      status = runnable->ProcessReq(request.get());
    } catch (...) {
      status = 0;
    }
    request.reset();
    if (state.abandoned.load()) return;  // the owner may be gone; touch nothing of it
    if (status < 0) break;
  }
  if (!state.ClaimEnd()) return;
  runnable->OnReqThreadEnd();
}

}  // namespace msgproxy
