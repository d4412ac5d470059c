// Requests and the queue that a request thread drains.
#ifndef MSGPROXY_RUNTIME_REQ_QUEUE_H_
#define MSGPROXY_RUNTIME_REQ_QUEUE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace msgproxy {

// The base of every queued request; queues and request threads delete requests through it.
class CReqBase {
 public:
  virtual ~CReqBase() = default;
};

// A first-in, first-out list of owned requests. Any thread may add; one request thread takes.
class CReqQueue {
 public:
  CReqQueue() = default;
  CReqQueue(const CReqQueue&) = delete;
  CReqQueue& operator=(const CReqQueue&) = delete;
  // Deletes every request still queued.
  virtual ~CReqQueue();

  // Appends `request` (the queue owns it from now on) and wakes the request thread. Returns 1.
  int32_t AddReq(std::unique_ptr<CReqBase> request);
  // Takes the oldest request (the caller owns it); 1 when one was taken, else 0 and null.
  int32_t GetReq(std::unique_ptr<CReqBase>& request);
  // Number of queued requests, read without the lock.
  int32_t GetCount() const { return count_.load(std::memory_order_relaxed); }

  // For the request thread: waits until a request is queued or `stop` is set, and takes the
  // oldest request. Returns null when `stop` is set; a pending stop wins over queued requests.
  std::unique_ptr<CReqBase> WaitReq(const std::atomic<bool>& stop);
  // Wakes a thread blocked in WaitReq so that it looks at its stop flag.
  void Wake();

 private:
  std::mutex mutex_;  // the queue lock: guards list_ and waiting_
  std::condition_variable event_;
  std::deque<std::unique_ptr<CReqBase>> list_;
  std::atomic<int32_t> count_{0};
  bool waiting_ = false;
};

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_REQ_QUEUE_H_
