// A mutex that hands itself out in the order it was asked for: a thread that waits for it
// gets it once the holders before it are done, however often another thread asks again. For
// a lock held for long stretches (an HTTP request) that a host thread must not wait on for
// ever behind a busy worker thread.
#ifndef MSGPROXY_RUNTIME_FAIR_MUTEX_H_
#define MSGPROXY_RUNTIME_FAIR_MUTEX_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/thread_annotations.h"

namespace msgproxy {

// Lockable (FairLock, std::unique_lock). Not re-entrant. Any thread.
class CAPABILITY("mutex") FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock() ACQUIRE() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = next_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  // Threads holding the lock or waiting for it (tests watch a waiter arrive).
  uint64_t queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_ - serving_;
  }
  void unlock() RELEASE() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards next_ and serving_
  std::condition_variable turn_;
  uint64_t next_ = 0;     // the ticket of the next thread to ask
  uint64_t serving_ = 0;  // the ticket that holds the lock (or may take it)
};

// Holds a FairMutex for its scope.
class SCOPED_CAPABILITY FairLock {
 public:
  explicit FairLock(FairMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~FairLock() RELEASE() { mutex_.unlock(); }
  FairLock(const FairLock&) = delete;
  FairLock& operator=(const FairLock&) = delete;

 private:
  FairMutex& mutex_;
};

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_FAIR_MUTEX_H_
