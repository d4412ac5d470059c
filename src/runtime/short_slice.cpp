#include "runtime/short_slice.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace msgproxy {
namespace {

// The kernel's struct sched_attr (its first version, 56 bytes, which every kernel that has the
// calls reads); the C library of older systems does not declare it.
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;  // for the normal class: the thread's slice, in nanoseconds
  uint64_t sched_deadline;
  uint64_t sched_period;
  uint32_t sched_util_min;
  uint32_t sched_util_max;
};
static_assert(sizeof(SchedAttr) == 56);

// Of the flags sched_getattr reports, the one a thread keeps when its slice is set (the others
// would ask for clamps or keep parameters that this call sets).
constexpr uint64_t kResetOnFork = 0x01;

// Reads the calling thread's attributes; false when they cannot be read or the thread is not of
// the normal or batch class (the classes whose slice this file deals with).
bool ReadNormalClassAttr(SchedAttr* attr) {
  *attr = SchedAttr{};
  if (syscall(SYS_sched_getattr, 0, attr, sizeof(*attr), 0) != 0) return false;
  return attr->sched_policy == SCHED_OTHER || attr->sched_policy == SCHED_BATCH;
}

}  // namespace

std::chrono::nanoseconds ThreadSlice() {
  SchedAttr attr;
  if (!ReadNormalClassAttr(&attr)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(attr.sched_runtime));
}

bool RequestShortSlice() {
  SchedAttr attr;
  if (!ReadNormalClassAttr(&attr)) return false;
  const auto wanted = std::chrono::nanoseconds(kShortSlice).count();
  attr.size = sizeof(attr);
  attr.sched_flags &= kResetOnFork;
  attr.sched_runtime = static_cast<uint64_t>(wanted);
  attr.sched_deadline = 0;
  attr.sched_period = 0;
  if (syscall(SYS_sched_setattr, 0, &attr, 0) != 0) return false;
  return ThreadSlice().count() == wanted;
}

}  // namespace msgproxy
