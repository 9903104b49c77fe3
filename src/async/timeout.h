#pragma once

// Races work against a timer. The loser is cancelled and stops at its next await (Asio
// coroutines throw operation_aborted there); the race returns once the loser has unwound, so no
// work outlives the references it was given. When the work has finished by the time the race is
// decided, its result counts even if the timer fired too. Heavy: include from source files.

#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "async/coro.h"

namespace forgel::async {

namespace internal {

// What one branch of a race ended with: its value or its exception.
template <class T>
struct Branch {
  std::optional<T> value;
  std::exception_ptr error;
};

// Each branch catches its own exception, then clears its cancellation state and stops later
// cancellations from throwing: the spawn machinery of this Boost release awaits once more after
// the branch returns, and a cancellation arriving then would be thrown out of the branch, ending
// the process.
template <class T>
Future<Branch<T>> branch(Future<T> work) {
  Branch<T> r;
  try {
    r.value.emplace(co_await std::move(work));
  } catch (...) {
    r.error = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return r;
}

inline Future<Branch<bool>> branch_void(Future<void> work) {
  Branch<bool> r;
  try {
    co_await std::move(work);
    r.value = true;
  } catch (...) {
    r.error = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return r;
}

template <class T>
Future<std::optional<T>> race(Future<Branch<T>> work, Future<Branch<bool>> timer) {
  auto executor = co_await asio::this_coro::executor;
  // Both branches run on one strand: the cancellation of the loser is then never emitted while
  // the loser itself runs on another thread (cancellation slots are not thread-safe).
  auto strand = asio::make_strand(executor);
  // Start both branches from inside the strand: each then runs inline up to its first real wait
  // before the other can finish, so no branch is cancelled before it has started (the spawn
  // machinery of this Boost release would throw such a cancellation outside any handler).
  co_await asio::dispatch(strand, asio::use_awaitable);
  // (Named steps: g++ 12 mishandles some temporaries inside co_await expressions.)
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, std::move(work), asio::deferred),
      asio::co_spawn(strand, std::move(timer), asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, e1, w, e2, t] = co_await std::move(wait);
  if (e1) std::rethrow_exception(e1);
  if (w.value) co_return std::move(w.value);  // finished, even if the timer fired too
  if (w.error && !is_cancellation(w.error)) std::rethrow_exception(w.error);
  if (t.value) co_return std::nullopt;  // the timer fired first
  // Both were cancelled from outside: pass the cancellation on.
  std::rethrow_exception(w.error ? w.error : (t.error ? t.error : e2));
}

}  // namespace internal

// The work's result, or nothing when `timer` completed first.
template <class T>
Future<std::optional<T>> run_with_timeout(Future<T> work, Future<void> timer) {
  auto work_branch = internal::branch<T>(std::move(work));
  auto timer_branch = internal::branch_void(std::move(timer));
  return internal::race<T>(std::move(work_branch), std::move(timer_branch));
}

// True when the work completed, false when `timer` completed first.
inline Future<bool> run_with_timeout(Future<void> work, Future<void> timer) {
  auto work_branch = internal::branch_void(std::move(work));
  auto timer_branch = internal::branch_void(std::move(timer));
  auto race = internal::race<bool>(std::move(work_branch), std::move(timer_branch));
  auto r = co_await std::move(race);
  co_return r.has_value();
}

}  // namespace forgel::async
