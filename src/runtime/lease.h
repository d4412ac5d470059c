// Objects lent to other threads and destroyed by their owner, on the owner's thread, once every
// borrower has given them back.
//
// MakeLendable wraps an object in a std::shared_ptr whose copies are the leases: a borrower
// copies one (under whatever lock makes the object findable) and uses the object for as long
// as it holds the copy. Dropping the last lease destroys nothing; it only tells the owner.
// TakeBack drops the owner's lease, waits until every other lease is gone and hands the object
// back, and the owner destroys it. So an object that runs threads of its own is never
// destroyed on one of them (its last borrower may be one), never while a borrower still uses
// it, and a std::weak_ptr to it can no longer be locked once TakeBack has returned.
#ifndef MSGPROXY_RUNTIME_LEASE_H_
#define MSGPROXY_RUNTIME_LEASE_H_

#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/thread_annotations.h"

namespace msgproxy {

// Set once, when the last lease of an object is dropped.
class LeaseLatch {
 public:
  void Release() {
    MutexLock lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  void Wait() {
    MutexLock lock(mutex_);
    while (!released_) cv_.wait(lock.native());
  }

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  bool released_ GUARDED_BY(mutex_) = false;
};

// The deleter of a lendable object's leases: it deletes nothing.
template <typename T>
struct LeaseEnd {
  std::shared_ptr<LeaseLatch> latch;
  void operator()(T*) const noexcept { latch->Release(); }
};

// The owner's lease of `object`; null for a null object. Throws std::bad_alloc with `object`
// still owned by the caller's unique_ptr.
template <typename T>
std::shared_ptr<T> MakeLendable(std::unique_ptr<T>& object) {
  if (!object) return nullptr;
  auto latch = std::make_shared<LeaseLatch>();
  std::shared_ptr<T> lease(object.get(), LeaseEnd<T>{std::move(latch)});
  object.release();
  return lease;
}

// Takes back an object of MakeLendable from its owner's lease `lease`: waits until no other
// lease is held, then returns the object. No new lease may be copied from a strong one once
// this is called (only weak ones may still be locked while others are out). Never call it on a
// thread that holds another lease of the same object: it would wait for itself.
template <typename T>
std::unique_ptr<T> TakeBack(std::shared_ptr<T> lease) {
  if (!lease) return nullptr;
  const LeaseEnd<T>* end = std::get_deleter<LeaseEnd<T>>(lease);
  std::shared_ptr<LeaseLatch> latch = end->latch;
  T* object = lease.get();
  lease.reset();
  latch->Wait();
  return std::unique_ptr<T>(object);
}

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_LEASE_H_
