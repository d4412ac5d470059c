/*
 * Passes owned requests from producers to one consumer through two lists. Producers append to
 * list_ under the lock; WaitReq swaps the whole of list_ into taken_, which TakeTaken then empties
 * without the lock. Because taken_ always holds the older requests, it is drained before list_ is
 * looked at again.
 */
#include "runtime/req_queue.h"

namespace msgproxy {

CReqQueue::~CReqQueue() {
  MutexLock lock(mutex_);
  taken_.clear();
  list_.clear();
  listed_ = 0;
  taken_left_ = 0;
}

int32_t CReqQueue::AddReq(std::unique_ptr<CReqBase> request) {
  bool wake;
  {
    MutexLock lock(mutex_);
    list_.push_back(std::move(request));
    listed_.store(static_cast<int32_t>(list_.size()), std::memory_order_relaxed);
    // Read under the lock: either the consumer already sleeps and gets the notify, or it has yet
    // to check list_ under the lock and finds the request.
    wake = waiting_;
  }
  // Only a sleeping consumer needs the wake-up; a busy one finds the request on its next look.
  if (wake) event_.notify_one();
  return 1;
}

int32_t CReqQueue::AddReqs(std::vector<std::unique_ptr<CReqBase>>& requests) {
  if (requests.empty()) return 1;
  bool wake;
  {
    MutexLock lock(mutex_);
    for (auto& request : requests) list_.push_back(std::move(request));
    listed_.store(static_cast<int32_t>(list_.size()), std::memory_order_relaxed);
    wake = waiting_;
  }
  requests.clear();
  if (wake) event_.notify_one();
  return 1;
}

// Needs a non-empty rest of taken_. With three requests taken, the first call leaves a count of 2,
// and the third resets the list and its index, as the swap in WaitReq requires.
std::unique_ptr<CReqBase> CReqQueue::TakeTaken() {
  std::unique_ptr<CReqBase> request = std::move(taken_[taken_next_++]);
  if (taken_next_ == taken_.size()) {
    taken_.clear();  // keeps its capacity for the next run
    taken_next_ = 0;
  }
  taken_left_.store(static_cast<int32_t>(taken_.size() - taken_next_), std::memory_order_relaxed);
  return request;
}

int32_t CReqQueue::GetReq(std::unique_ptr<CReqBase>& request) {
  if (taken_next_ < taken_.size()) {
    request = TakeTaken();
    return 1;
  }
  MutexLock lock(mutex_);
  if (list_.empty()) {
    request.reset();
    return 0;
  }
  request = std::move(list_.front());
  list_.erase(list_.begin());
  listed_.store(static_cast<int32_t>(list_.size()), std::memory_order_relaxed);
  return 1;
}

std::unique_ptr<CReqBase> CReqQueue::WaitReq(const std::atomic<bool>& stop) {
  if (stop.load()) return nullptr;
  if (taken_next_ < taken_.size()) return TakeTaken();
  AdaptiveSpin::Clock::time_point started{};
  const bool look = spin_.enabled() && listed_.load(std::memory_order_relaxed) == 0;
  if (look) {
    spin_.Look(
        [&] {
          return listed_.load(std::memory_order_relaxed) != 0 ||
                 stop.load(std::memory_order_relaxed);
        },
        &started);
  }
  {
    // The look above ran without the lock and is only a hint, so both conditions are checked again
    // here; the loop also covers spurious wake-ups.
    MutexLock lock(mutex_);
    bool slept = false;
    while (list_.empty() && !stop.load()) {
      waiting_ = true;
      event_.wait(lock.native());
      waiting_ = false;
      slept = true;
    }
    if (stop.load()) return nullptr;
    if (slept && look) spin_.Slept(started);
    // The whole run at once; list_ keeps the old (empty) taken_ buffer's capacity.
    taken_.swap(list_);
    taken_left_.store(static_cast<int32_t>(taken_.size()), std::memory_order_relaxed);
    listed_.store(0, std::memory_order_relaxed);
  }
  return TakeTaken();
}

// Set the stop flag before calling this. Taking the lock keeps the notify from falling between the
// consumer's check of the flag and its sleep, where it would be lost.
void CReqQueue::Wake() {
  MutexLock lock(mutex_);
  event_.notify_all();
}

}  // namespace msgproxy
