/*
 * Raises the soft open-descriptor limit towards a wanted count, capped by the hard limit, and
 * reports the limits that result.
 */
#include "platform/resource_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace platform {

std::expected<OpenFileLimit, OsError> raise_open_file_limit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(OsError::last());
  const std::uint64_t target = std::min<std::uint64_t>(wanted, limit.rlim_max);
  if (limit.rlim_cur != RLIM_INFINITY && target > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = static_cast<rlim_t>(target);
    // A refused raise is not an error: the limits read before are reported unchanged.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return OpenFileLimit{static_cast<std::uint64_t>(limit.rlim_cur),
                       static_cast<std::uint64_t>(limit.rlim_max)};
}

}  // namespace platform
