// The SDK's duration: whole nanoseconds, never negative in practice.
#pragma once

#include <chrono>

namespace forgel {
using Duration = std::chrono::nanoseconds;
}  // namespace forgel
