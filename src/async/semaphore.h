#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "async/future.h"

namespace async {

namespace internal {
struct Waiter;
}

class AsyncSemaphore;

// Permits taken from an AsyncSemaphore; they go back when the permit is released or destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  std::size_t count() const { return count_; }
  explicit operator bool() const { return state_ != nullptr; }
  // Gives the permits back now.
  void release();
  // Drops the permit without giving its permits back: they stay taken.
  void forget();

 private:
  friend class AsyncSemaphore;
  struct State;
  SemaphorePermit(std::shared_ptr<State> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<State> state_;
  std::size_t count_ = 0;
};

// A counting semaphore whose waiters are served in arrival order. Waiting can be cancelled: a
// cancelled waiter leaves the queue and its coroutine gets operation_aborted.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore();

  // Waits until `count` permits are free and takes them.
  Future<SemaphorePermit> acquire(std::size_t count = 1);
  // Takes `count` permits when they are free now and nobody waits before us.
  SemaphorePermit try_acquire(std::size_t count = 1);
  // Adds permits (to a semaphore that may then hold more than it started with).
  void add_permits(std::size_t count);
  std::size_t available_permits() const;
  std::size_t waiters() const;

 private:
  std::shared_ptr<SemaphorePermit::State> state_;
};

// A mutual-exclusion lock for coroutines; the guard unlocks on destruction.
class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}
  Future<SemaphorePermit> lock();
  SemaphorePermit try_lock() { return sem_.try_acquire(1); }

 private:
  AsyncSemaphore sem_;
};

}  // namespace async
