#include "runtime/adaptive_spin.h"

#include <algorithm>

#include "runtime/cpu_count.h"

namespace msgproxy {

LookBudget& LookBudget::Shared() {
  // Never destroyed: a thread abandoned at a stop may still take and give places at exit.
  static LookBudget* const budget = new LookBudget(std::max(1, UsableCpuCount() / 2));
  return *budget;
}

}  // namespace msgproxy
