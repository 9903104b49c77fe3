#pragma once

// Races work against a timer. The loser is cancelled and stops at its next await (Asio
// coroutines throw operation_aborted there); the race returns once the loser has unwound, so no
// work outlives the references it was given. When the work has finished by the time the race is
// decided, its result counts even if the timer fired too. Heavy: include from source files.

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "async/coro.h"

namespace forgel::async {

namespace internal {

template <class T>
Future<std::optional<T>> as_optional(Future<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

inline Future<std::optional<bool>> as_done(Future<void> work) {
  co_await std::move(work);
  co_return true;
}

template <class T>
Future<std::optional<T>> race(Future<std::optional<T>> work, Future<void> timer) {
  auto executor = co_await asio::this_coro::executor;
  // (Named steps: g++ 12 mishandles some temporaries inside co_await expressions.)
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(work), asio::deferred),
      asio::co_spawn(executor, std::move(timer), asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, work_error, result, timer_error] = co_await std::move(wait);
  if (!work_error && result) co_return std::move(result);
  if (work_error && !is_cancellation(work_error)) std::rethrow_exception(work_error);
  if (!timer_error) co_return std::nullopt;  // the timer fired first
  // Both were cancelled from outside: pass the cancellation on.
  std::rethrow_exception(work_error ? work_error : timer_error);
}

}  // namespace internal

// The work's result, or nothing when `timer` completed first.
template <class T>
Future<std::optional<T>> run_with_timeout(Future<T> work, Future<void> timer) {
  auto wrapped = internal::as_optional<T>(std::move(work));
  return internal::race<T>(std::move(wrapped), std::move(timer));
}

// True when the work completed, false when `timer` completed first.
inline Future<bool> run_with_timeout(Future<void> work, Future<void> timer) {
  auto done = internal::as_done(std::move(work));
  auto race = internal::race<bool>(std::move(done), std::move(timer));
  auto r = co_await std::move(race);
  co_return r.has_value();
}

}  // namespace forgel::async
