#pragma once

// The console's stop request on Linux: SIGINT (Ctrl+C) and SIGTERM (what service managers and
// `kill` send) both count.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "platform/os_error.h"

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later: the
// first thing main does, so that a stop signal arriving while the program starts is held
// (pending) instead of ending the process half set up. wait_for_stop_signal takes a held
// signal as soon as it listens.
void hold_stop_signals() noexcept;

// Unblocks them again in the calling thread: for commands that never listen, so that a stop
// signal (one already held included) ends them the ordinary way.
void release_stop_signals() noexcept;

// Starts listening for SIGINT and SIGTERM, waits for the first one (one held since the start of
// the program included), stops listening and returns its number. Fails when the listener cannot
// be set up.
boost::asio::awaitable<std::expected<int, OsError>> wait_for_stop_signal();

}  // namespace platform
