#pragma once

#include <cstdint>

namespace crypto {

// Changes in a forked child (never 0), so state that must not be shared across processes (the
// random generators, blinding values) notices the fork and refreshes itself.
std::uint64_t fork_generation() noexcept;

// Test-only: moves the generation on as a fork would.
void fork_generation_bump_for_test() noexcept;

// This program never runs in FIPS mode.
inline constexpr int fips_mode_enabled() noexcept { return 0; }

}  // namespace crypto
