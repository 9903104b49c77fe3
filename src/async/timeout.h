#pragma once

// Races work against a timer. The loser is cancelled and stops at its next await (Asio
// coroutines throw operation_aborted there); the race returns once the loser has unwound, so no
// work outlives the references it was given. When the work has finished by the time the race is
// decided, its result counts even if the timer fired too.
//
// The race itself is compiled once (timeout.cpp); a typed race only wraps its work in a small
// coroutine that stores the result, so callers do not instantiate Asio's parallel group.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/execution_context.hpp>

#include "async/coro.h"

namespace async {

// Marks `context` as run by one thread only: work on its executors never runs concurrently, so a
// race there needs no strand of its own (one per race, through which every step of both branches
// would pass).
void mark_one_thread(boost::asio::execution_context& context);

// True when the work completed, false when `timer` completed first.
Future<bool> run_with_timeout(Future<void> work, Future<void> timer);
// The same race with a watcher that says whether it fired: it ends with true to stop the work,
// and with false (not by throwing) once it has been cancelled because the work finished first.
// A watcher that ends with false never counts as having fired.
Future<bool> run_with_timeout(Future<void> work, Future<bool> watcher);

namespace internal {

// Takes references: await at once; do not spawn.
template <class T>
Future<void> store_result(Future<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}

}  // namespace internal

// The work's result, or nothing when `timer` completed first (or, for a watcher, fired).
template <class T, class Timer>
requires(std::is_void_v<Timer> || std::is_same_v<Timer, bool>)
    Future<std::optional<T>> run_with_timeout(Future<T> work, Future<Timer> timer) {
  // `result` lives in this frame, which the race outlives only after the work has unwound.
  std::optional<T> result;
  auto storing = internal::store_result<T>(std::move(work), result);
  auto race = run_with_timeout(std::move(storing), std::move(timer));
  const bool finished = co_await std::move(race);
  if (!finished) co_return std::nullopt;
  co_return std::move(result);
}

}  // namespace async
