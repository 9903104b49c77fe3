#pragma once

// The asynchronous result type of the whole program: an Asio coroutine awaitable. The template is
// only declared here so that interface headers can name it without pulling in Asio; code that
// writes or awaits coroutines includes <boost/asio/awaitable.hpp> (or "async/coro.h").

#include "base/asio_fwd.h"

namespace async {

template <class T>
using Future = base::Awaitable<T>;

}  // namespace async
