/*
 * Runs a body on a std::thread and ends it through a run state that owner and thread share by
 * shared_ptr. Stop sets the flag, wakes the waiters and waits for `finished`. ClaimEnd and the
 * abandoning in Stop take the same mutex, so a run gets one or the other, not both.
 */
#include "runtime/bounded_thread.h"

#include <system_error>

namespace msgproxy {

namespace {
// The run state of the calling thread, when a BoundedThread started it.
thread_local const ThreadRunState* t_run_state = nullptr;
}  // namespace

bool ThreadRunState::WaitStop(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return cv.wait_for(lock, timeout, [this] { return stop.load(); });
}

bool ThreadRunState::ClaimEnd() {
  std::lock_guard<std::mutex> lock(mutex);
  if (abandoned.load()) return false;
  ending = true;
  return true;
}

// On the recorded thread itself Stop would wait for its own end, so there the destructor only
// detaches.
BoundedThread::~BoundedThread() {
  if (state_ && !IsCurrentThread()) Stop();
  if (thread_.joinable()) thread_.detach();
}

bool BoundedThread::Start(std::function<void(ThreadRunState&)> body) {
  if (state_) return true;
  auto state = std::make_shared<ThreadRunState>();
  try {
    // The thread's own reference keeps the state alive after a detach.
    thread_ = std::thread([state, body = std::move(body)]() {
      t_run_state = state.get();
      try {
        body(*state);
      } catch (...) {
        // The loops catch what their callbacks throw; anything else ends the thread quietly.
      }
      std::lock_guard<std::mutex> lock(state->mutex);
      state->finished = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    // state_ is still null here, so a later Start can try again.
    return false;
  }
  state_ = std::move(state);
  return true;
}

bool BoundedThread::Stop(std::chrono::milliseconds limit, const std::function<void()>& wake) {
  if (!state_) return true;
  // Moved out first, so a later Stop finds nothing recorded and returns true at once.
  std::shared_ptr<ThreadRunState> state = std::move(state_);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Set under the mutex: otherwise WaitStop could test the flag, miss the notify and sleep out
    // its timeout.
    state->stop = true;
    state->cv.notify_all();
  }
  if (wake) wake();
  bool ended;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    ended = state->cv.wait_for(lock, limit, [&] { return state->finished; });
    if (!ended && state->ending) {
      // The body is in its final callback and will not touch the owner after it.
      state->cv.wait(lock, [&] { return state->finished; });
      ended = true;
    }
    if (!ended) state->abandoned = true;
  }
  if (thread_.joinable()) {
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  return ended;
}

bool BoundedThread::StopRequested() { return t_run_state != nullptr && t_run_state->stop.load(); }

const ThreadRunState* BoundedThread::CurrentRunState() { return t_run_state; }

bool BoundedThread::IsCurrentThread() const {
  return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

}  // namespace msgproxy
