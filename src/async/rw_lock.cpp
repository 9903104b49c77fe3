/*
 * Coroutines take a shared or exclusive hold of a lock whose counts and queue live in a State
 * shared by the lock and every Guard, so a guard can still release once the lock object is gone. A
 * hold is taken at once when nobody queues and it fits; otherwise the waiter is queued through
 * internal::suspend with an enqueue and a cancel callback. Each release or cancellation hands the
 * lock on from the front of the queue, and the waiters granted there are completed after the mutex
 * is dropped.
 */
#include "async/rw_lock.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "async/coro.h"
#include "async/internal/waiter.h"

namespace async {

struct AsyncRwLock::State {
  mutable std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  std::deque<internal::WaiterPtr> queue;

  // Lets waiters at the front in: one writer when the lock is free, or every reader up to the
  // first writer while no writer holds it.
  void grant_front(std::vector<internal::WaiterPtr>& granted) {
    // Example: a writer releases with queue [R, R, W, R]: both readers enter (readers becomes 2),
    // the loop stops at W because readers is not zero, and the last R stays behind W.
    while (!queue.empty() && !writer) {
      auto& front = queue.front();
      if (front->exclusive) {
        if (readers != 0) return;
        writer = true;
      } else {
        ++readers;
      }
      front->done = true;
      granted.push_back(std::move(front));
      queue.pop_front();
      // A granted writer ends the pass: nobody may hold the lock beside it.
      if (writer) return;
    }
  }

  void release(bool exclusive) {
    std::vector<internal::WaiterPtr> granted;
    {
      std::lock_guard lock(mutex);
      if (exclusive) {
        writer = false;
      } else {
        --readers;
      }
      grant_front(granted);
    }
    // Completed only once the lock_guard's scope has ended, so the mutex is not held while the
    // granted waiters are woken.
    for (auto& w : granted) internal::complete(w, {});
  }

  Future<Guard> acquire(std::shared_ptr<State> self, bool exclusive);
};

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

AsyncRwLock::Guard::~Guard() { unlock(); }

void AsyncRwLock::Guard::unlock() {
  // Moving state_ out first makes a second unlock, or the destructor after an unlock, do nothing.
  if (auto state = std::move(state_)) state->release(exclusive_);
}

Future<AsyncRwLock::Guard> AsyncRwLock::State::acquire(std::shared_ptr<State> self,
                                                       bool exclusive) {
  {
    // Uncontended: no suspension, no trip through the scheduler.
    std::lock_guard lock(self->mutex);
    // An empty queue is required even for readers, so a newcomer never passes a writer already
    // waiting.
    if (self->queue.empty() && !self->writer && (!exclusive || self->readers == 0)) {
      if (exclusive) {
        self->writer = true;
      } else {
        ++self->readers;
      }
      co_return Guard(self, exclusive);
    }
  }
  // Checked again under the mutex, since the lock may have been freed after the fast path; a
  // waiter granted here is marked done and false is returned instead of queuing it.
  internal::WaiterFn enqueue = [self, exclusive](const internal::WaiterPtr& w) {
    std::lock_guard lock(self->mutex);
    bool free_now = self->queue.empty() && !self->writer && (!exclusive || self->readers == 0);
    if (free_now) {
      if (exclusive) {
        self->writer = true;
      } else {
        ++self->readers;
      }
      w->done = true;
      return false;
    }
    self->queue.push_back(w);
    return true;
  };
  internal::WaiterFn cancel = [self](const internal::WaiterPtr& w) {
    std::vector<internal::WaiterPtr> granted;
    {
      std::lock_guard lock(self->mutex);
      // Already granted or no longer queued: there is nothing to undo, and false reports that the
      // cancellation came too late.
      if (w->done) return false;
      auto it = std::find(self->queue.begin(), self->queue.end(), w);
      if (it == self->queue.end()) return false;
      self->queue.erase(it);
      w->done = true;
      // A writer leaving the front may let the readers behind it in.
      self->grant_front(granted);
    }
    for (auto& g : granted) internal::complete(g, {});
    return true;
  };
  co_await internal::suspend(enqueue, cancel, 1, exclusive);
  co_return Guard(self, exclusive);
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}
AsyncRwLock::~AsyncRwLock() = default;

Future<AsyncRwLock::Guard> AsyncRwLock::read() { return state_->acquire(state_, false); }
Future<AsyncRwLock::Guard> AsyncRwLock::write() { return state_->acquire(state_, true); }

AsyncRwLock::Guard AsyncRwLock::try_read() {
  std::lock_guard lock(state_->mutex);
  // Fails while anyone queues, even when only readers hold the lock, to keep arrival order.
  if (!state_->queue.empty() || state_->writer) return {};
  ++state_->readers;
  return Guard(state_, false);
}

AsyncRwLock::Guard AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty() || state_->writer || state_->readers != 0) return {};
  state_->writer = true;
  return Guard(state_, true);
}

std::size_t AsyncRwLock::readers() const {
  std::lock_guard lock(state_->mutex);
  return state_->readers;
}

bool AsyncRwLock::write_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->writer;
}

std::size_t AsyncRwLock::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace async
