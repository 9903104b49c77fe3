#pragma once

// Awaiting the shutdown signal inside an Asio coroutine, and binding it to the cancellation of
// spawned sessions. Light: only names the coroutine type; sources that await these include
// "async/coro.h".

#include <exception>
#include <functional>

#include "base/asio_fwd.h"
#include "common/base/shutdown_token.h"

namespace keystead {

// Completes when `token` is cancelled (at once when it already is). The wait itself honours
// the awaiting coroutine's cancellation slot: cancelling it (for example as the losing side of
// a race) ends the wait with operation_aborted.
base::Awaitable<void> wait_for_shutdown(ShutdownToken token);

// Runs `session` until it ends or `token` is cancelled, whichever comes first. On shutdown the
// session is cancelled at its next await and has unwound before this completes. True when the
// session ran to its end; an exception of the session (other than that cancellation) is
// rethrown.
base::Awaitable<bool> run_until_shutdown(base::Awaitable<void> session, ShutdownToken token);

// Spawns `session` on `executor`, detached, bound to `token` as run_until_shutdown does: the
// shape of one connection of a server. An exception that escapes the session goes to
// `on_error` when given, else it is dropped (sessions return their errors as values).
void spawn_until_shutdown(const boost::asio::any_io_executor& executor,
                          base::Awaitable<void> session, ShutdownToken token,
                          std::function<void(std::exception_ptr)> on_error = nullptr);

}  // namespace keystead
