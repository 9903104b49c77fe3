#pragma once

// A cell set at most once by one of many concurrent callers: the first caller that finds it empty
// runs its loader while later callers wait; a successful load is handed to every waiter, a failed
// (or cancelled) load lets the next waiter run its own loader. Waiting can be cancelled.
// Heavy (Asio coroutines): include it from source files.

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "async/coro.h"
#include "async/semaphore.h"

namespace async {

template <class T>
class AsyncOnceCell {
 public:
  AsyncOnceCell() : permit_(1) {}
  AsyncOnceCell(const AsyncOnceCell&) = delete;
  AsyncOnceCell& operator=(const AsyncOnceCell&) = delete;

  // A copy of the value, when set.
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  bool initialized() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  // Returns the value, running `loader` (a callable returning Future<R>) when the cell is empty
  // and this caller holds the single initializer permit. R is either T-convertible or an
  // expected-like type with has_value()/value()/error(); in that case the result is R as well:
  // success stores the value, failure leaves the cell empty for the next waiter.
  template <class Loader>
  auto get_or_init(Loader loader) -> decltype(loader()) {
    // The coroutine is compiled once per result type, not once per caller's lambda.
    using Future = decltype(loader());
    return get_or_init_with<Future>(std::move_only_function<Future()>(std::move(loader)));
  }

  // Sets the value unless one is set; returns whether it was stored.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }

 private:
  template <class Future>
  Future get_or_init_with(std::move_only_function<Future()> loader) {
    using Result = typename Future::value_type;
    if (auto v = get()) co_return Result(std::move(*v));
    // (Named operands: see coro.h on g++ 12 and temporaries inside co_await expressions.)
    auto acquiring = permit_.acquire(1);
    auto permit = co_await std::move(acquiring);
    if (auto v = get()) co_return Result(std::move(*v));
    auto loading = loader();
    Result result = co_await std::move(loading);
    if constexpr (requires {
                    result.has_value();
                    result.error();
                  }) {
      if (result.has_value()) set_locked(*result);
    } else {
      set_locked(result);
    }
    co_return result;
  }

  void set_locked(const T& value) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = value;
  }

  mutable std::mutex mutex_;
  std::optional<T> value_;
  AsyncSemaphore permit_;
};

}  // namespace async
