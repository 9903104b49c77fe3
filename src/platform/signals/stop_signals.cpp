#include "platform/signals/stop_signals.h"

#include <signal.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

namespace {

sigset_t stop_set() noexcept {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void hold_stop_signals() noexcept {
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_stop_signals() noexcept {
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

boost::asio::awaitable<std::expected<int, OsError>> wait_for_stop_signal() {
  namespace asio = boost::asio;
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  for (int sig : {SIGINT, SIGTERM}) {
    signals.add(sig, ec);
    if (ec) co_return std::unexpected(OsError{ec.value()});
  }
  // The handlers are in place: this thread now takes the stop signals, a held one at once. The
  // program's other threads keep them blocked from the start.
  release_stop_signals();
  auto [wait_ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (wait_ec) co_return std::unexpected(OsError{wait_ec.value()});
  co_return number;
}

}  // namespace platform
