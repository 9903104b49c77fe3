#pragma once

// Scheduled tasks: a named command that is created (or updated), run on request, asked for the
// result of its last run, and ended. On Linux a task is the command's argument list, run by
// absolute path as a child process under a time limit; its exit status is the last result.

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/process.h"

namespace platform {

class ScheduledTasks {
 public:
  // Registers (or replaces) the task's argument list; the first element is an absolute path.
  // Fails with EINVAL when the list is empty or its program is not an absolute path.
  std::expected<void, OsError> create_or_update(const std::string& name,
                                                std::vector<std::string> argv);

  // Runs the task and waits for it, its standard output and error captured (at most
  // `output_limit` bytes of each kept): a child still running when `time_limit` passes is
  // killed (SIGKILL) and reaped, with the status TimedOut; one still running when `stop`
  // becomes true likewise, with the status Stopped. Fails with ENOENT when no task of that
  // name exists. Blocking: call it from the blocking pool.
  std::expected<ProcessOutcome, OsError> run(const std::string& name,
                                             std::chrono::milliseconds time_limit,
                                             const std::atomic<bool>* stop = nullptr,
                                             std::size_t output_limit = 4096);

  // The status of the task's last finished run; none before the first.
  std::optional<ExitStatus> last_result(const std::string& name) const;

  // Kills a run of the task that is still going, with its process group (it is reaped by its
  // run).
  void end(const std::string& name);

 private:
  struct Task {
    std::vector<std::string> argv;
    std::optional<ExitStatus> last;
    int running_pid = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Task> tasks_;
};

}  // namespace platform
