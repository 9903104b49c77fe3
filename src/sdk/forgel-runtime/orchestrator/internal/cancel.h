#pragma once

// Stopping a cancelled operation at its next await. A time-out cancels the work it races; awaits
// whose errors come back as values (socket reads, for example) would let that work go on, so the
// driver checks after each await and unwinds at once, running no further step or hook.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/asio_fwd.h"

namespace forgel::orchestrator::internal {

inline base::Awaitable<void> stop_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace forgel::orchestrator::internal
