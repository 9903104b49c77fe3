#include "platform/system.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace platform {

std::uint64_t current_process_id() noexcept { return static_cast<std::uint64_t>(::getpid()); }

unsigned usable_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform
