#pragma once

// Everything a .cpp file needs to write coroutines on the program's runtime. Heavy: include it
// from source files and internal headers only.
//
// g++ 12 destroys some temporaries of a co_await full-expression twice (seen with lambdas
// converted to std::function and with shared_ptr copies passed as arguments). Keep operands of
// co_await simple: build arguments into named locals first, then `co_await f(named...)`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/future.h"

namespace forgel::async {

namespace asio = boost::asio;

// True when an exception thrown out of an await is the cancellation of the awaiting work (a
// time-out or a shutdown stopped it).
bool is_cancellation(const std::exception_ptr& error) noexcept;

}  // namespace forgel::async
