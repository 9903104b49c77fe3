#include "platform/os_error.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string OsError::to_string() const {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = ::strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, code);
}

OsError OsError::last() noexcept { return OsError{errno}; }

}  // namespace platform
