/*
 * Each function copies the bytes into a native word with memcpy, which works at any alignment,
 * then byte-swaps with a compiler builtin only when the host order differs from the order asked
 * for. Stores swap first and then copy out. The helpers in byteorder_detail are the only place
 * that knows the host order.
 */
#pragma once

// Loads and stores of 32- and 64-bit words in big- and little-endian byte order, from and to
// unaligned byte buffers. Every primitive of the library reads its words through these.

#include <bit>
#include <cstdint>
#include <cstring>

namespace crypto {

namespace byteorder_detail {
// The same swap converts in both directions. On a little-endian host the bytes 01 02 03 04 load as
// 0x04030201 and come back as 0x01020304.
template <class T>
inline T to_big(T v) {
  // Types other than 4 or 8 bytes fall through and are returned unchanged.
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(v);
  }
  return v;
}
template <class T>
inline T to_little(T v) {
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(v);
  }
  return v;
}
template <class T>
inline T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
}  // namespace byteorder_detail

inline std::uint32_t load_be32(const std::uint8_t* p) {
  return byteorder_detail::to_big(byteorder_detail::load<std::uint32_t>(p));
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
  return byteorder_detail::to_big(byteorder_detail::load<std::uint64_t>(p));
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return byteorder_detail::to_little(byteorder_detail::load<std::uint32_t>(p));
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return byteorder_detail::to_little(byteorder_detail::load<std::uint64_t>(p));
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  byteorder_detail::store(p, byteorder_detail::to_big(v));
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
  byteorder_detail::store(p, byteorder_detail::to_big(v));
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  byteorder_detail::store(p, byteorder_detail::to_little(v));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  byteorder_detail::store(p, byteorder_detail::to_little(v));
}

}  // namespace crypto
