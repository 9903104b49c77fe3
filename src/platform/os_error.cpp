#include "platform/os_error.h"

#include <fcntl.h>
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

namespace platform {

void set_close_on_exec(int fd) noexcept {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace platform
