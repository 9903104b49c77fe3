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
