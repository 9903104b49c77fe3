#pragma once

#include <atomic>
#include <cstdint>

namespace crypto {

// 0xFFFFFFFF marks a static object: never incremented, decremented or freed.
inline constexpr std::uint32_t REFCOUNT_STATIC = 0xFFFFFFFFu;

void refcount_inc(std::atomic<std::uint32_t>* count) noexcept;
// True when the count reached 0; a count already at 0 ends the process.
bool refcount_dec_and_test(std::atomic<std::uint32_t>* count) noexcept;

}  // namespace crypto
