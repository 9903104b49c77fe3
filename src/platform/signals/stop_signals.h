#pragma once

// The console's stop request on Linux: SIGINT (Ctrl+C) and SIGTERM (what service managers and
// `kill` send) both count.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "platform/os_error.h"

namespace platform {

// Starts listening for SIGINT and SIGTERM, waits for the first one, stops listening and
// returns its number. Fails when the listener cannot be set up.
boost::asio::awaitable<std::expected<int, OsError>> wait_for_stop_signal();

}  // namespace platform
