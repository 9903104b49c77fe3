/*
 * Inline wrappers that send the symmetric tests' hex helpers to the Wycheproof reader's from_hex
 * and to_hex; the vector overload forwards its data and size.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/testvec/wycheproof.h"

namespace crypto::symtest {

inline std::vector<std::uint8_t> unhex(std::string_view s) { return testvec::from_hex(s); }
inline std::string hex(const std::uint8_t* p, std::size_t n) {
  return testvec::to_hex(std::span<const std::uint8_t>(p, n));
}
inline std::string hex(const std::vector<std::uint8_t>& v) { return hex(v.data(), v.size()); }

}  // namespace crypto::symtest
