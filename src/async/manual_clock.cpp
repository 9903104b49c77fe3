/*
 * Implements the manual clock on a shared State holding the current time, the pending sleepers and
 * every requested sleep duration. Sleeps register a waiter through internal::suspend. advance, set
 * and advance_to_next_deadline all go through move_to, which takes due waiters out under the mutex
 * and completes them after releasing it. The enqueue and cancel callbacks hold the State by
 * shared_ptr, so it stays alive while waiters are pending.
 */
#include "async/manual_clock.h"

#include <algorithm>
#include <mutex>

#include "async/coro.h"
#include "async/internal/waiter.h"

namespace async {

struct ManualClock::State {
  mutable std::mutex mutex;
  time_point now;
  std::vector<internal::WaiterPtr> sleepers;
  std::vector<duration> requested;

  void move_to(time_point t) {
    std::vector<internal::WaiterPtr> due;
    {
      std::lock_guard lock(mutex);
      // Time never moves back. Setting an earlier time leaves now unchanged, though it still wakes
      // any sleepers already due.
      if (t > now) now = t;
      // Sleepers not yet due stay in front. A deadline equal to now counts as due.
      auto split = std::stable_partition(sleepers.begin(), sleepers.end(),
                                         [&](const auto& w) { return w->deadline > now; });
      due.assign(split, sleepers.end());
      sleepers.erase(split, sleepers.end());
      for (auto& w : due) w->done = true;
    }
    // Wakes go out in deadline order, with ties in registration order, and only after the lock is
    // released, as complete requires.
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
    for (auto& w : due) internal::complete(w, {});
  }
};

ManualClock::ManualClock(time_point start) : state_(std::make_shared<State>()) {
  state_->now = start;
}

ManualClock::~ManualClock() = default;

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

Future<void> ManualClock::sleep(duration d) {
  time_point deadline;
  {
    std::lock_guard lock(state_->mutex);
    state_->requested.push_back(d);
    deadline = state_->now + std::chrono::duration_cast<time_point::duration>(d);
  }
  return sleep_until(deadline);
}

Future<void> ManualClock::sleep_until(time_point deadline) {
  auto state = state_;
  internal::WaiterFn enqueue = [state](const internal::WaiterPtr& w) {
    std::lock_guard lock(state->mutex);
    // A deadline at or before now is granted at once, so a zero or negative sleep never joins the
    // queue.
    if (w->deadline <= state->now) {
      w->done = true;
      return false;
    }
    state->sleepers.push_back(w);
    return true;
  };
  internal::WaiterFn cancel = [state](const internal::WaiterPtr& w) {
    std::lock_guard lock(state->mutex);
    // move_to sets done under the same mutex, so a cancel that races a wake-up leaves the
    // completion to move_to.
    if (w->done) return false;
    auto it = std::find(state->sleepers.begin(), state->sleepers.end(), w);
    if (it == state->sleepers.end()) return false;
    state->sleepers.erase(it);
    w->done = true;
    return true;
  };
  co_await internal::suspend(enqueue, cancel, 1, false, deadline);
}

void ManualClock::advance(duration d) {
  time_point target;
  {
    std::lock_guard lock(state_->mutex);
    target = state_->now + std::chrono::duration_cast<time_point::duration>(d);
  }
  state_->move_to(target);
}

void ManualClock::set(time_point t) { state_->move_to(t); }

bool ManualClock::advance_to_next_deadline() {
  time_point next;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->sleepers.empty()) return false;
    next = state_->sleepers.front()->deadline;
    // The sleepers are kept unordered, so the earliest deadline is found by a full scan.
    for (auto& w : state_->sleepers) next = std::min(next, w->deadline);
  }
  state_->move_to(next);
  return true;
}

std::size_t ManualClock::pending_sleeps() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

std::vector<ManualClock::duration> ManualClock::requested_sleeps() const {
  std::lock_guard lock(state_->mutex);
  return state_->requested;
}

}  // namespace async
