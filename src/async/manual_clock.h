#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "async/future.h"

namespace async {

// A wall clock that only moves when a test moves it, with sleeps that wake when it passes their
// deadline. A sleep's deadline is fixed when the sleep is requested. Tests run the io_context
// with poll() between steps, so nothing waits on the real clock.
class ManualClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::nanoseconds;

  explicit ManualClock(time_point start = time_point{});
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  ~ManualClock();

  time_point now() const;
  // Sleeps until now + d (fixed at this call); a zero or negative duration completes at once.
  Future<void> sleep(duration d);
  Future<void> sleep_until(time_point deadline);

  // Moves the clock forward (never back) and wakes every sleep whose deadline has come, in
  // deadline order.
  void advance(duration d);
  void set(time_point t);
  // Moves the clock to the earliest pending deadline, if any; returns whether it moved.
  bool advance_to_next_deadline();

  std::size_t pending_sleeps() const;
  // Every duration asked of sleep(), in order (for tests that check back-off delays).
  std::vector<duration> requested_sleeps() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace async
