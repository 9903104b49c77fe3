/*
 * Writes the message and a newline to stderr, flushes, then aborts.
 */
#include "crypto/core/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace crypto {

void fatal_error(const char* what) noexcept {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace crypto
