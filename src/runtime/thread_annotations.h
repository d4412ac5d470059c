// The module's locks as Clang's thread-safety analysis sees them: which lock guards which
// member, which operations need a lock held, and the order in which locks nest. The analysis
// runs in the Clang build of scripts/test.sh (MSGPROXY_THREAD_SAFETY_FLAGS of CMakeLists.txt:
// -Wthread-safety, and -Wthread-safety-beta, which checks ACQUIRED_AFTER / ACQUIRED_BEFORE, as
// errors); under other compilers every macro expands to nothing.
//
// libstdc++'s std::mutex carries no annotations, so code that the analysis checks locks through
// the thin wrappers below: Mutex (a std::mutex), MutexLock (its scoped lock, also the lock a
// std::condition_variable waits with).
#ifndef MSGPROXY_RUNTIME_THREAD_ANNOTATIONS_H_
#define MSGPROXY_RUNTIME_THREAD_ANNOTATIONS_H_

#include <mutex>

#if defined(__clang__)
#define MSGPROXY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MSGPROXY_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MSGPROXY_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MSGPROXY_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MSGPROXY_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MSGPROXY_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) MSGPROXY_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) MSGPROXY_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) MSGPROXY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MSGPROXY_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) MSGPROXY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MSGPROXY_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) MSGPROXY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MSGPROXY_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) MSGPROXY_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MSGPROXY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) MSGPROXY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) MSGPROXY_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) MSGPROXY_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) MSGPROXY_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MSGPROXY_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace msgproxy {

// A plain (not re-entrant) mutex.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the caller holds the lock (where it cannot see it).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope. native() is the lock a std::condition_variable waits with (the
// wait gives the mutex up and takes it back before it returns, as the analysis assumes).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex up before the scope ends, and takes it again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_THREAD_ANNOTATIONS_H_
