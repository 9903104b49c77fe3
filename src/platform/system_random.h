#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// Fills `out` from the operating system's random generator (getrandom, blocking until the
// kernel pool is initialised). Returns false only when the kernel refuses; callers that cannot
// go on without randomness end the process themselves.
[[nodiscard]] bool fill_system_random(std::span<std::uint8_t> out) noexcept;

}  // namespace platform
