#pragma once

// Runs a coroutine on another executor (another event loop, a pool, a strand) and awaits its end
// from the calling coroutine. A cancellation of the caller (a time-out, a connection cut, a stop)
// reaches the work on the work's own executor, and one that arrives as the work ends is dropped:
// it never touches the work's state once the work has completed. (Awaiting `co_spawn` directly
// from a coroutine on another executor does not promise that: its cancellation can reach the work
// after the work's state is gone.)

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "async/coro.h"

namespace async {

// Runs `work` on `executor` (a strand, or else through a strand of its own: a cancellation never
// runs beside the work) and resumes the caller on the caller's executor with the work's end. An
// exception the work throws is thrown to the caller.
Future<void> run_on(boost::asio::any_io_executor executor, Future<void> work);

namespace internal {

template <class T>
Future<void> store_into(Future<T> work, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(work));
}

}  // namespace internal

template <class T>
requires(!std::is_void_v<T>) Future<T> run_on(boost::asio::any_io_executor executor,
                                              Future<T> work) {
  // Shared with the work: a caller whose loop is shut down may be destroyed while it runs.
  auto result = std::make_shared<std::optional<T>>();
  auto storing = internal::store_into<T>(std::move(work), result);
  auto running = run_on(std::move(executor), std::move(storing));
  co_await std::move(running);
  co_return std::move(**result);
}

}  // namespace async
