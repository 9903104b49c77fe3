/*
 * Sleeps on an asio steady_timer made on the awaiting coroutine's executor, either throwing when
 * cancelled or reporting the cancellation as false.
 */
#include "async/steady_sleep.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/coro.h"

namespace async {

namespace {

// Zero or negative durations give now, so the timer completes without waiting; others are
// converted to the clock's own tick.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d) {
  auto now = std::chrono::steady_clock::now();
  return d.count() <= 0 ? now
                        : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace

Future<void> sleep_for(std::chrono::nanoseconds d) { return sleep_until(deadline_after(d)); }

Future<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Future<bool> sleep_for_unless_cancelled(std::chrono::nanoseconds d) {
  return sleep_until_unless_cancelled(deadline_after(d));
}

Future<bool> sleep_until_unless_cancelled(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(wait);
  // A cancellation reaches the timer as operation_aborted and becomes false; any other error is
  // still thrown.
  if (ec == asio::error::operation_aborted) co_return false;
  if (ec) throw boost::system::system_error(ec);
  co_return true;
}

}  // namespace async
