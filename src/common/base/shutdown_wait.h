#pragma once

// Awaiting the shutdown signal inside an Asio coroutine.

#include <boost/asio/awaitable.hpp>

#include "common/base/shutdown_token.h"

namespace keystead {

// Completes when `token` is cancelled (at once when it already is). The wait itself honours
// the awaiting coroutine's cancellation slot: cancelling it (for example as the losing side of
// `||`) ends the wait with operation_aborted.
boost::asio::awaitable<void> wait_for_shutdown(ShutdownToken token);

}  // namespace keystead
