#pragma once

#include <chrono>

#include "async/future.h"

namespace async {

// Sleeps on the runtime's timer (monotonic clock) of the awaiting coroutine's executor. The
// deadline is fixed when sleep_for is called, not when the result is first awaited.
Future<void> sleep_for(std::chrono::nanoseconds d);
Future<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// The same sleeps, except that a cancelled sleep ends by returning false instead of throwing
// operation_aborted: for watchers that are cancelled far more often than they fire, where an
// exception on every cancellation would cost more than the work they watch. True when the
// deadline was reached. (A sleep started while the awaiting work is already cancelled still
// throws, as every await does then.)
Future<bool> sleep_for_unless_cancelled(std::chrono::nanoseconds d);
Future<bool> sleep_until_unless_cancelled(std::chrono::steady_clock::time_point deadline);

}  // namespace async
