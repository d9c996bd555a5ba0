/*
 * Turns the affinity mask and the soft descriptor limit into counts of at least 1.
 */
#include "net/system_limits.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

namespace vireod {

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

size_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  // A limit of 1024 leaves 960; for 64 or less the unsigned subtraction would give 0 or wrap
  // around.
  return limit.rlim_cur > kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors : 1;
}

}  // namespace vireod
