#pragma once

#include <cstddef>
#include <memory>

#include "async/future.h"

namespace async {

// A fair reader-writer lock for coroutines: waiters are served in arrival order, so a waiting
// writer holds back readers that come after it. Waiting can be cancelled.
class AsyncRwLock {
 public:
  struct State;

  // Holds the lock (shared or exclusive) until released or destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void unlock();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class AsyncRwLock;
    friend struct AsyncRwLock::State;
    Guard(std::shared_ptr<State> state, bool exclusive)
        : state_(std::move(state)), exclusive_(exclusive) {}
    std::shared_ptr<State> state_;
    bool exclusive_ = false;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  Future<Guard> read();
  Future<Guard> write();
  Guard try_read();
  Guard try_write();

  std::size_t readers() const;
  bool write_locked() const;
  std::size_t waiters() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace async
