// Short scheduler slices for the threads on a record's way (the socket I/O threads and the frame
// thread).
//
// A thread of the normal class that becomes runnable on a processor where a busy thread runs
// waits for the busy thread's slice to end: the kernel's base slice is milliseconds (2.8 ms on a
// machine of 15 processors). A thread may ask for a slice of its own (Linux 6.12 and later).
// With the shortest one (0.1 ms) its deadline comes first: the scheduler picks it before the
// busy thread, and a wake-up from the same processor preempts the busy thread at once (one woken
// from another processor can still wait for the next timer tick). These threads handle a record in
// microseconds and wait again, so the short slice costs them only more frequent preemption while
// their own work runs long (a long scan then shares the processor more finely). Their share of
// the processor is the same as with the base slice.
#ifndef MSGPROXY_RUNTIME_SHORT_SLICE_H_
#define MSGPROXY_RUNTIME_SHORT_SLICE_H_

#include <chrono>

namespace msgproxy {

// The slice asked for: the shortest the kernel gives.
inline constexpr std::chrono::microseconds kShortSlice{100};

// Asks the scheduler for kShortSlice for the calling thread. Only a thread of the normal or batch
// class is changed, and only its slice: its class, nice value and flags stay as the host made
// them (a real-time or idle thread is left as it is). Gives whether the kernel now reports the
// short slice for the thread; false on a kernel without slices of a thread's own, which then
// ignores the request or refuses it, and nothing changes.
bool RequestShortSlice();

// The slice the kernel reports for the calling thread, or zero when it reports none (a kernel
// without slices of a thread's own, or one that cannot be read).
std::chrono::nanoseconds ThreadSlice();

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_SHORT_SLICE_H_
