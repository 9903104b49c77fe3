#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crypto::symtest {

std::vector<std::uint8_t> unhex(std::string_view s);
std::string hex(const std::uint8_t* p, std::size_t n);
inline std::string hex(const std::vector<std::uint8_t>& v) { return hex(v.data(), v.size()); }

}  // namespace crypto::symtest
