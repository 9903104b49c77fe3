// Names the coroutine type of the program's async operations without including Asio, so that
// headers declaring async functions stay light. Sources that define or await them include
// <boost/asio/awaitable.hpp> (or "async/coro.h") and link keystead_asio.
#pragma once

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace base {
template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;
}  // namespace base
