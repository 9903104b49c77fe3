#pragma once

#include <chrono>

#include "async/future.h"

namespace async {

// Sleeps on the runtime's timer (monotonic clock) of the awaiting coroutine's executor. The
// deadline is fixed when sleep_for is called, not when the result is first awaited.
Future<void> sleep_for(std::chrono::nanoseconds d);
Future<void> sleep_until(std::chrono::steady_clock::time_point deadline);

}  // namespace async
