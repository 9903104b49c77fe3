#include "async/steady_sleep.h"

#include <boost/asio/steady_timer.hpp>

#include "async/coro.h"

namespace async {

Future<void> sleep_for(std::chrono::nanoseconds d) {
  auto now = std::chrono::steady_clock::now();
  auto deadline = d.count() <= 0
                      ? now
                      : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  return sleep_until(deadline);
}

Future<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace async
