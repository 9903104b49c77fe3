// The one order of log levels, shared by the SDK's records and the program's logging: most
// severe first, so that "at least as severe as" is `<=`.
#pragma once

#include <cstdint>

namespace base {

enum class LogLevel : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

}  // namespace base
