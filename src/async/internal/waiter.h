#pragma once

// One suspended coroutine waiting for an owner (a lock, a semaphore, a clock) to let it go on.
// The owner keeps waiters in its own queue under its own mutex and completes each one exactly
// once: either granted, or aborted because the waiting coroutine was cancelled.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "async/future.h"

namespace async::internal {

struct Waiter {
  // (optional: move-assigning the handler type itself is broken in this Boost release)
  std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> handler;
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
  // Owner data, read and written under the owner's mutex.
  bool done = false;
  std::size_t count = 1;
  bool exclusive = false;
  std::chrono::system_clock::time_point deadline{};
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Hands the waiter its result on its own executor. The caller has already marked it done and
// taken it out of the owner's queue (so no lock of the owner is held here).
void complete(const WaiterPtr& waiter, boost::system::error_code ec);

// Suspends the calling coroutine on a new waiter.
// `enqueue` runs first with the waiter; it returns false when the waiter is granted at once.
// `cancel` runs when the awaiting work is cancelled; it returns true when it took the still
// pending waiter out of the owner's queue, which then completes it with operation_aborted.
// A cancelled wait throws boost::system::system_error (operation_aborted) into the coroutine.
// (The callables are taken by reference and must be named locals of the awaiting coroutine: g++ 12
// destroys some temporaries of a co_await expression twice.)
using WaiterFn = std::function<bool(const WaiterPtr&)>;
Future<void> suspend(const WaiterFn& enqueue, const WaiterFn& cancel, std::size_t count = 1,
                     bool exclusive = false, std::chrono::system_clock::time_point deadline = {});

}  // namespace async::internal
