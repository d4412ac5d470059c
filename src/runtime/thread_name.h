// Names for the module's threads, as tools (top -H, perf, gdb, /proc/<pid>/task/*/comm) show.
#ifndef MSGPROXY_RUNTIME_THREAD_NAME_H_
#define MSGPROXY_RUNTIME_THREAD_NAME_H_

#include <pthread.h>

namespace msgproxy {

// The module's thread names, at most 15 characters each.
inline constexpr const char kSocketThreadName[] = "mp-socket-io";
inline constexpr const char kFrameThreadName[] = "mp-frames";
inline constexpr const char kWorkerThreadName[] = "mp-requests";
inline constexpr const char kTimerThreadName[] = "mp-timer";
inline constexpr const char kLogThreadName[] = "mp-log";
inline constexpr const char kHttpCommandThreadName[] = "mp-http-cmds";

// Names the calling thread; a name the platform refuses leaves the old one.
inline void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_THREAD_NAME_H_
