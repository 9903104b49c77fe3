// Where the SDK runs calls that block a thread (the system's name lookup, a credential process):
// on the blocking pool attached to the io_context of the awaiting coroutine (the program's
// runtime attaches its own, see async/blocking_pool.h); without one (tests, tools) each call gets
// a thread of its own, so a stuck call never holds up the asynchronous runtime or a later call.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/asio_fwd.h"
#include "sdk/forgel-runtime-api/errors.h"

namespace forgel {

// Runs `job` on the blocking pool attached to `executor`'s context, or on a thread of its own;
// never inline.
void spawn_blocking(const boost::asio::any_io_executor& executor, std::function<void()> job);

// The addresses of a host from the system resolver (text, each in its own family, in the
// system's order), looked up on the blocking pool. The awaiting work can be cancelled (a time-out
// or a shutdown) while the lookup still runs: the await then ends at once and the lookup's late
// answer is dropped.
base::Awaitable<std::expected<std::vector<std::string>, ResolveDnsError>> resolve_host(
    std::string host);

}  // namespace forgel
