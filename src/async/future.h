#pragma once

// The asynchronous result type of the whole program: an Asio coroutine awaitable. The template is
// only declared here so that interface headers can name it without pulling in Asio; code that
// writes or awaits coroutines includes <boost/asio/awaitable.hpp> (or "async/coro.h").

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace forgel::async {

template <class T>
using Future = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace forgel::async
