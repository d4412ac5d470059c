#include "runtime/req_queue.h"

namespace msgproxy {

CReqQueue::~CReqQueue() {
  std::lock_guard<std::mutex> lock(mutex_);
  list_.clear();
  count_ = 0;
}

int32_t CReqQueue::AddReq(std::unique_ptr<CReqBase> request) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(std::move(request));
    count_.store(static_cast<int32_t>(list_.size()), std::memory_order_relaxed);
    wake = waiting_;
  }
  // Only a sleeping consumer needs the wake-up; a busy one finds the request on its next look.
  if (wake) event_.notify_one();
  return 1;
}

int32_t CReqQueue::GetReq(std::unique_ptr<CReqBase>& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (list_.empty()) {
    request.reset();
    return 0;
  }
  request = std::move(list_.front());
  list_.pop_front();
  count_.store(static_cast<int32_t>(list_.size()), std::memory_order_relaxed);
  return 1;
}

std::unique_ptr<CReqBase> CReqQueue::WaitReq(const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (list_.empty() && !stop.load()) {
    waiting_ = true;
    event_.wait(lock);
    waiting_ = false;
  }
  if (stop.load()) return nullptr;
  std::unique_ptr<CReqBase> request = std::move(list_.front());
  list_.pop_front();
  count_.store(static_cast<int32_t>(list_.size()), std::memory_order_relaxed);
  return request;
}

void CReqQueue::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  event_.notify_all();
}

}  // namespace msgproxy
