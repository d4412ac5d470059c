// Requests and the queue that a request thread drains.
#ifndef MSGPROXY_RUNTIME_REQ_QUEUE_H_
#define MSGPROXY_RUNTIME_REQ_QUEUE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/adaptive_spin.h"
#include "runtime/thread_annotations.h"

namespace msgproxy {

// The base of every queued request; queues and request threads delete requests through it.
class CReqBase {
 public:
  virtual ~CReqBase() = default;
};

// A first-in, first-out list of owned requests. Any thread may add; one request thread takes.
//
// The request thread takes everything queued at once into a list of its own (one lock for a
// whole run of requests) and hands the requests out one by one from there, so producers and
// the consumer meet on the lock once per run, not once per request. Taken requests still count
// as queued until handed out, and a stop still wins before each of them.
class CReqQueue {
 public:
  CReqQueue() = default;
  CReqQueue(const CReqQueue&) = delete;
  CReqQueue& operator=(const CReqQueue&) = delete;
  // Deletes every request still queued.
  virtual ~CReqQueue();

  // Appends `request` (the queue owns it from now on) and wakes the request thread. Returns 1.
  int32_t AddReq(std::unique_ptr<CReqBase> request);
  // Appends every request of `requests`, in order, under one lock and with one wake-up; the
  // queue owns them from now on and `requests` is left empty. Returns 1.
  int32_t AddReqs(std::vector<std::unique_ptr<CReqBase>>& requests);
  // Takes the oldest request (the caller owns it); 1 when one was taken, else 0 and null.
  int32_t GetReq(std::unique_ptr<CReqBase>& request);
  // Number of queued requests, read without the lock.
  int32_t GetCount() const {
    return listed_.load(std::memory_order_relaxed) + taken_left_.load(std::memory_order_relaxed);
  }

  // For the request thread (one consumer at a time): waits until a request is queued or `stop`
  // is set, and takes the oldest request. Returns null when `stop` is set; a pending stop wins
  // over queued requests. Sleeps only when nothing is queued.
  std::unique_ptr<CReqBase> WaitReq(const std::atomic<bool>& stop);
  // Wakes a thread blocked in WaitReq so that it looks at its stop flag.
  void Wake();
  // How long WaitReq may keep looking for a new request (a busy wait) before it goes to sleep;
  // 0 (the default) sleeps at once. A queue whose requests come in close succession saves the
  // consumer a wake-up per request this way. The wait adapts: a look that finds nothing halves
  // the next one (down to none), and a request that arrives within `spin` of the start of a
  // wait (found by looking, or by waking) restores the whole look. Before the consumer starts.
  void SetSpinWait(std::chrono::microseconds spin) { spin_.SetFull(spin); }

 private:
  std::unique_ptr<CReqBase> TakeTaken();

  Mutex mutex_;  // the queue lock
  std::condition_variable event_;
  std::vector<std::unique_ptr<CReqBase>> list_ GUARDED_BY(mutex_);  // oldest first
  // The run the consumer took from list_, handed out from taken_next_ on; consumer only.
  std::vector<std::unique_ptr<CReqBase>> taken_;
  size_t taken_next_ = 0;
  // The sizes of list_ (changed under the lock) and of what is left of taken_ (changed by the
  // consumer alone): each has one writer at a time, so neither needs a locked instruction.
  std::atomic<int32_t> listed_{0};
  std::atomic<int32_t> taken_left_{0};
  bool waiting_ GUARDED_BY(mutex_) = false;
  AdaptiveSpin spin_;  // consumer only
};

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_REQ_QUEUE_H_
