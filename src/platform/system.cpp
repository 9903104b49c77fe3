#include "platform/system.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

std::uint64_t current_process_id() noexcept { return static_cast<std::uint64_t>(::getpid()); }

bool process_is_running(std::uint64_t pid) noexcept {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return false;
  if (pid == current_process_id()) return true;
  // A process of another user answers EPERM: it exists all the same.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

unsigned usable_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void release_free_memory_soon() {
  struct Trimmer {
    std::mutex mutex;
    std::condition_variable wanted;
    bool pending = false;
    Trimmer() {
      // Never joined: it waits for work for the life of the process.
      std::thread([this] {
        std::unique_lock lock(mutex);
        for (;;) {
          wanted.wait(lock, [this] { return pending; });
          pending = false;
          lock.unlock();
          ::malloc_trim(0);
          lock.lock();
        }
      }).detach();
    }
  };
  static Trimmer* trimmer = new Trimmer();  // leaked on purpose: the thread outlives statics
  {
    std::lock_guard lock(trimmer->mutex);
    trimmer->pending = true;
  }
  trimmer->wanted.notify_one();
}

}  // namespace platform
