// Takes two locks declared with an order. Compiled by lock_order_check.cmake with the module's
// lock-analysis flags: in that order it must compile, in the other order it must not.
#include "runtime/thread_annotations.h"

namespace msgproxy {

struct OrderedLocks {
  Mutex outer;
  Mutex inner ACQUIRED_AFTER(outer);
  int value GUARDED_BY(inner) = 0;

  void Nest() {
#ifdef PROBE_WRONG_ORDER
    MutexLock second(inner);
    MutexLock first(outer);
#else
    MutexLock first(outer);
    MutexLock second(inner);
#endif
    ++value;
  }
};

void Probe(OrderedLocks& locks) { locks.Nest(); }

}  // namespace msgproxy
