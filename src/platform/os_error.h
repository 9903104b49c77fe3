#pragma once

#include <string>

namespace platform {

// An operating-system error: the errno value and its display text, "<message> (os error N)".
struct OsError {
  int code = 0;

  [[nodiscard]] std::string to_string() const;
  // The error of the calling thread's errno.
  [[nodiscard]] static OsError last() noexcept;
};

}  // namespace platform

namespace platform {

// Marks a descriptor close-on-exec (for descriptors a library opened without the flag). Child
// processes never see such a descriptor, whatever starts them.
void set_close_on_exec(int fd) noexcept;

}  // namespace platform
