#pragma once

namespace crypto {

// Ends the process at once: a broken internal invariant, or a condition the library treats as
// unrecoverable (random generator or entropy source failure). Writes `what` to stderr first.
[[noreturn]] void fatal_error(const char* what) noexcept;

}  // namespace crypto

// Internal invariant check that stays on in release builds; no ordinary input reaches it.
#define CRYPTO_CHECK(cond)                                                 \
  do {                                                                     \
    if (!(cond)) ::crypto::fatal_error(__FILE__ ": check failed: " #cond); \
  } while (0)
