// The cache line's size, and asking early for lines the calling thread is about to write.
#ifndef MSGPROXY_RUNTIME_PREFETCH_H_
#define MSGPROXY_RUNTIME_PREFETCH_H_

#include <cstddef>

namespace msgproxy {

// The size of a cache line on the processors the module runs on.
inline constexpr size_t kCacheLine = 64;

// Asks for the cache line of `address` to be owned for writing, so that a store to it a little
// later (and the next fence after that store) need not wait for another core to give it up.
// The write form of prefetch, which x86 processors that lack it run as a no-op; never faults.
inline void PrefetchForWrite(const void* address) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address, 1);
#endif
}

}  // namespace msgproxy

#endif  // MSGPROXY_RUNTIME_PREFETCH_H_
