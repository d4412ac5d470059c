#include "runtime/adaptive_spin.h"

#include <algorithm>
#include <type_traits>

#include "runtime/cpu_count.h"

namespace msgproxy {

static_assert(std::is_trivially_destructible_v<LookBudget>);

LookBudget& LookBudget::Shared() {
  // Trivially destroyed (a count and a bound), so a thread abandoned at a stop that still takes
  // and gives places at exit touches memory that stays as it was.
  static LookBudget budget(std::max(1, UsableCpuCount() / 2));
  return budget;
}

}  // namespace msgproxy
