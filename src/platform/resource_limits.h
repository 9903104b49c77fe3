#pragma once

// The process's limit on open descriptors.

#include <cstdint>
#include <expected>

#include "platform/os_error.h"

namespace platform {

struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;  // the most the soft limit can be raised to without privileges
};

// Raises the soft limit towards `wanted`, as far as the hard limit allows; never lowers it.
// Returns the limits in force afterwards.
[[nodiscard]] std::expected<OpenFileLimit, OsError> raise_open_file_limit(std::uint64_t wanted);

}  // namespace platform
