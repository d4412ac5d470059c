// A thread that drains one request queue, one request at a time, for its owner.
#ifndef MSGPROXY_RUNTIME_REQ_THREAD_H_
#define MSGPROXY_RUNTIME_REQ_THREAD_H_

#include <atomic>
#include <cstdint>

#include "runtime/bounded_thread.h"
#include "runtime/req_queue.h"

namespace msgproxy {

// Implemented by the owner of a request thread; every call runs on that thread. A negative
// status is a failure.
class IReqThreadRunnable {
 public:
  virtual ~IReqThreadRunnable() = default;
  // Called first, once: stores the queue that the thread drains (it must outlive the thread).
  virtual int32_t GetReqQueue(CReqQueue** queue) = 0;
  // Per-thread set-up, once, after GetReqQueue.
  virtual int32_t OnReqThreadStart() = 0;
  // Handles one request; the loop still owns it and deletes it afterwards. Negative ends the
  // loop; an exception is caught and dropped.
  virtual int32_t ProcessReq(CReqBase* request) = 0;
  // Per-thread clean-up, once, when the loop ends normally.
  virtual int32_t OnReqThreadEnd() = 0;
};

class CReqThread {
 public:
  explicit CReqThread(IReqThreadRunnable* runnable) : runnable_(runnable) {}
  CReqThread(const CReqThread&) = delete;
  CReqThread& operator=(const CReqThread&) = delete;
  // Performs Stop.
  virtual ~CReqThread();

  // Starts the request loop; 1 also when a thread is already recorded, 0 if none can be made.
  int32_t Start();
  // Stops the loop before its next request and waits at most 5000 ms (see BoundedThread for a
  // thread that does not end). Queued requests stay in the queue. Not from the thread itself.
  void Stop();

 private:
  void Loop(ThreadRunState& state);

  IReqThreadRunnable* runnable_;  // not owned
  BoundedThread thread_;
  std::atomic<CReqQueue*> queue_{nullptr};  // learnt by the running loop, for Stop's wake-up
};

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_REQ_THREAD_H_
