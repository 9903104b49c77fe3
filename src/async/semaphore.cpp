/*
 * Counting permits for coroutines, kept in a State shared by the semaphore and every
 * SemaphorePermit it hands out, so a permit can give back after the semaphore is gone. acquire
 * takes permits at once when nobody queues and enough are free; otherwise it queues through
 * internal::suspend, and each give_back or cancellation serves the queue from its front,
 * completing the granted waiters outside the mutex. AsyncMutex is the same with one permit.
 */
#include "async/semaphore.h"

#include <algorithm>
#include <vector>

#include "async/coro.h"
#include "async/internal/waiter.h"

namespace async {

struct SemaphorePermit::State {
  mutable std::mutex mutex;
  std::size_t permits = 0;
  std::deque<internal::WaiterPtr> queue;

  // Grants waiters at the front while permits last; returns those to complete (outside the lock).
  void grant_front(std::vector<internal::WaiterPtr>& granted) {
    // Strictly in order: with 2 permits free and queue [3, 1], nothing is granted, and the request
    // for 1 waits behind the one for 3.
    while (!queue.empty() && queue.front()->count <= permits) {
      auto w = std::move(queue.front());
      queue.pop_front();
      permits -= w->count;
      w->done = true;
      granted.push_back(std::move(w));
    }
  }

  void give_back(std::size_t count) {
    std::vector<internal::WaiterPtr> granted;
    {
      std::lock_guard lock(mutex);
      permits += count;
      grant_front(granted);
    }
    for (auto& w : granted) internal::complete(w, {});
  }
};

// The moved-from permit is left with no state and a count of 0, so its destructor gives nothing
// back.
SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  // state_ is moved out first, so releasing twice gives the permits back only once.
  if (auto state = std::move(state_)) state->give_back(std::exchange(count_, 0));
}

void SemaphorePermit::forget() {
  // The count is dropped with the state: those permits never return, and available_permits stays
  // lower for good.
  state_.reset();
  count_ = 0;
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<SemaphorePermit::State>()) {
  state_->permits = permits;
}

AsyncSemaphore::~AsyncSemaphore() = default;

Future<SemaphorePermit> AsyncSemaphore::acquire(std::size_t count) {
  // This copy, held by the coroutine frame and both callbacks, keeps the state alive while the
  // coroutine waits.
  auto state = state_;
  {
    // Uncontended: no suspension, no trip through the scheduler.
    std::lock_guard lock(state->mutex);
    // A request for 0 passes at once only when nobody queues; otherwise it waits its turn like any
    // other.
    if (state->queue.empty() && state->permits >= count) {
      state->permits -= count;
      co_return SemaphorePermit(state, count);
    }
  }
  internal::WaiterFn enqueue = [state, count](const internal::WaiterPtr& w) {
    std::lock_guard lock(state->mutex);
    if (state->queue.empty() && state->permits >= count) {
      state->permits -= count;
      w->done = true;
      return false;
    }
    state->queue.push_back(w);
    return true;
  };
  internal::WaiterFn cancel = [state](const internal::WaiterPtr& w) {
    std::vector<internal::WaiterPtr> granted;
    bool removed = false;
    {
      std::lock_guard lock(state->mutex);
      if (w->done) return false;
      auto it = std::find(state->queue.begin(), state->queue.end(), w);
      if (it == state->queue.end()) return false;
      state->queue.erase(it);
      w->done = true;
      removed = true;
      // A large request leaving the front may let smaller ones behind it go.
      state->grant_front(granted);
    }
    for (auto& g : granted) internal::complete(g, {});
    return removed;
  };
  co_await internal::suspend(enqueue, cancel, count);
  co_return SemaphorePermit(state, count);
}

SemaphorePermit AsyncSemaphore::try_acquire(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty() || state_->permits < count) return {};
  state_->permits -= count;
  return SemaphorePermit(state_, count);
}

// Goes through give_back, so waiters that now fit are served at once.
void AsyncSemaphore::add_permits(std::size_t count) { state_->give_back(count); }

std::size_t AsyncSemaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::size_t AsyncSemaphore::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

Future<SemaphorePermit> AsyncMutex::lock() { return sem_.acquire(1); }

}  // namespace async
