#include "platform/signals/stop_signals.h"

#include <signal.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

boost::asio::awaitable<std::expected<int, OsError>> wait_for_stop_signal() {
  namespace asio = boost::asio;
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  for (int sig : {SIGINT, SIGTERM}) {
    signals.add(sig, ec);
    if (ec) co_return std::unexpected(OsError{ec.value()});
  }
  auto [wait_ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (wait_ec) co_return std::unexpected(OsError{wait_ec.value()});
  co_return number;
}

}  // namespace platform
