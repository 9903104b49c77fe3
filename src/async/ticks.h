#pragma once

// Races work against a check run every period while the work waits: a watcher whose checks are
// an object's method rather than a coroutine of the caller's. The checks run from a timer's
// completions on the race's executor (never beside the work): the first one period after the
// work first waits, each later one a period after the check before it returned.

#include <chrono>

#include "async/coro.h"

namespace async {

class Ticker {
 public:
  // One check; true stops the work. Never called once the race has been decided, so a ticker may
  // live in the racing coroutine's own frame.
  virtual bool tick() = 0;

 protected:
  ~Ticker() = default;
};

// True when the work completed, false when a check stopped it (the race returns once the work has
// unwound). Work that returns without ever waiting is never checked. A cancellation from outside
// reaches the work and stops the checks.
// Takes references: await at once; do not spawn.
Future<bool> run_with_ticks(Future<void> work, std::chrono::nanoseconds period, Ticker& ticker);
// The same race with its first check at `first` (fixed by the caller, as a sleep started then
// would fix it) rather than one period after the work first waits. With a ticker that always
// stops the work this is a time-out on the runtime's timer whose deadline runs from before the
// work started.
Future<bool> run_with_ticks(Future<void> work, std::chrono::steady_clock::time_point first,
                            std::chrono::nanoseconds period, Ticker& ticker);

}  // namespace async
