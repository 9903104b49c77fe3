// SipHash-1-3: one compression round per 8-byte word, three finalisation rounds. A keyed hash
// for tables whose keys come from outside (a caller cannot choose keys that all land in one
// bucket without the key) and, under the keys 0 and 0, a cheap well-mixed hash of a few bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace base {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view text) {
  return siphash13(k0, k1,
                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace base
