#pragma once

// Everything a .cpp file needs to write coroutines on the program's runtime. Heavy: include it
// from source files and internal headers only.
//
// g++ 12.2 destroys some temporaries built inside a co_await expression twice (AddressSanitizer
// shows it): a brace-initialised aggregate in any form (`co_await f(x, {})`, `f(x, {a, b})`,
// `f(x, Report{...})`) and a lambda converted to std::function (`co_await f([&] {...})`). A named
// local passed by copy, a shared_ptr included, is safe. So build such arguments into named locals
// first, then `co_await f(named...)`.
//
// A lambda that captures and is itself a coroutine keeps its captures in the closure; its frame
// only points at the closure, so a closure that dies first (a temporary, one spawned and dropped)
// leaves the coroutine reading freed memory. Take the inputs as parameters by value instead, or
// say in a comment why the closure outlives the frame. Likewise a coroutine that takes a
// reference: await it at once, never spawn it; its header says so.
//
// The test async_co_await_form (tests/async/co_await_form.py) checks all three.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/future.h"

namespace async {

namespace asio = boost::asio;

// True when an exception thrown out of an await is the cancellation of the awaiting work (a
// time-out or a shutdown stopped it).
bool is_cancellation(const std::exception_ptr& error) noexcept;

}  // namespace async
