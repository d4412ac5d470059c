// A platform thread with the module's start/stop protocol: a stop request that the thread body
// polls or waits on, and a wait for the end that lasts at most a given time.
//
// Linux cannot terminate a thread. A thread that has not ended when the wait runs out is marked
// abandoned and detached, so that the owner's Stop still returns. An abandoned thread may still
// be inside the owner's callback that it was running (and touch whatever that callback
// touches); once the callback returns it sees the abandoned mark, touches nothing but its own
// shared state and the request it was handed, and ends. A thread that has already begun its
// final callback (ClaimEnd) is never abandoned: Stop waits for that short call to return.
#ifndef MSGPROXY_RUNTIME_BOUNDED_THREAD_H_
#define MSGPROXY_RUNTIME_BOUNDED_THREAD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace msgproxy {

inline constexpr std::chrono::milliseconds kThreadStopWait{5000};

// State shared by the owner and one run of the thread; outlives both.
struct ThreadRunState {
  std::mutex mutex;
  std::condition_variable cv;     // signalled on a stop request and when the body ends
  std::atomic<bool> stop{false};  // the stop event: set once, never reset for this run
  bool finished = false;          // guarded by mutex
  bool ending = false;            // guarded by mutex: the body is in its final callback
  std::atomic<bool> abandoned{false};

  // Waits until a stop is requested or `timeout` passes; true when stop was requested.
  bool WaitStop(std::chrono::milliseconds timeout);
  // Called by the body before its final callback into the owner. False when the run has been
  // abandoned (the owner may be gone: touch nothing of it); once it returned true, Stop waits
  // for the body to end rather than abandon it.
  bool ClaimEnd();
};

class BoundedThread {
 public:
  BoundedThread() = default;
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;
  // Releases a still-recorded thread as Stop does (owners stop their threads before this).
  ~BoundedThread();

  // Starts `body` on a new thread unless one is recorded; true when a thread is recorded after
  // the call (also when the recorded one has ended by itself). False if it cannot be created.
  bool Start(std::function<void(ThreadRunState&)> body);
  // Whether a thread is recorded (between Start and Stop).
  bool IsRecorded() const { return state_ != nullptr; }
  // The state of the recorded run, or null.
  ThreadRunState* state() const { return state_.get(); }
  // Requests a stop (without waiting); `before_wait` lets the owner wake the body too.
  // Then waits up to `limit` for the body to end: joins it, or abandons and detaches it.
  // Returns true when the thread ended within the limit. Must not run on the thread itself.
  bool Stop(std::chrono::milliseconds limit = kThreadStopWait,
            const std::function<void()>& wake = nullptr);
  // Whether the calling thread is the recorded thread.
  bool IsCurrentThread() const;
  // On a thread started by a BoundedThread: whether its owner has asked it to stop. False on
  // every other thread. A long callback may poll it to give up early.
  static bool StopRequested();
  // On a thread started by a BoundedThread: its run's state (which outlives the owner), else
  // null.
  static const ThreadRunState* CurrentRunState();

 private:
  std::shared_ptr<ThreadRunState> state_;
  std::thread thread_;
};

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_BOUNDED_THREAD_H_
