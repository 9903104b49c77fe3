#include "platform/scheduled_task.h"

#include <signal.h>

#include <cerrno>

namespace platform {

std::expected<void, OsError> ScheduledTasks::create_or_update(const std::string& name,
                                                              std::vector<std::string> argv) {
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/')
    return std::unexpected(OsError{EINVAL});
  std::lock_guard lock(mutex_);
  tasks_[name].argv = std::move(argv);
  return {};
}

std::expected<ProcessOutcome, OsError> ScheduledTasks::run(const std::string& name,
                                                           std::chrono::milliseconds time_limit,
                                                           const std::atomic<bool>* stop,
                                                           std::size_t output_limit) {
  SpawnRequest rq;
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(name);
    if (it == tasks_.end()) return std::unexpected(OsError{ENOENT});
    rq.program = it->second.argv.front();
    rq.args.assign(it->second.argv.begin() + 1, it->second.argv.end());
  }
  rq.capture_output = true;
  rq.output_limit = output_limit;
  rq.time_limit = time_limit;
  rq.stop = stop;
  // In a process group of its own, the command is stopped by this program (with the whole
  // group) and not by a terminal's Ctrl+C meant for the program.
  rq.own_process_group = true;
  rq.on_pid = [this, &name](int pid) {
    std::lock_guard lock(mutex_);
    tasks_[name].running_pid = pid;
  };
  auto ran = run_process(rq);
  if (!ran) return std::unexpected(ran.error());
  std::lock_guard lock(mutex_);
  tasks_[name].last = ran->status;
  return ran;
}

std::optional<ExitStatus> ScheduledTasks::last_result(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(name);
  if (it == tasks_.end()) return std::nullopt;
  return it->second.last;
}

void ScheduledTasks::end(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(name);
  // The run leads a process group of its own: the whole group goes.
  if (it != tasks_.end() && it->second.running_pid > 0) ::kill(-it->second.running_pid, SIGKILL);
}

}  // namespace platform
