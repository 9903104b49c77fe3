/*
 * Computes SipHash-1-3: four state words seeded from the key, one round per full 8-byte word, one
 * more round for the tail word, then three finalisation rounds folded into 64 bits.
 */
#include "base/siphash.h"

#include <bit>

namespace base {
namespace {

void sip_round(std::uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull,
                        k0 ^ 0x6c7967656e657261ull, k1 ^ 0x7465646279746573ull};
  // Little-endian words; the last one carries the length's low byte in its top byte.
  const auto word = [&](std::size_t at, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return m;
  };
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  // Because at never passes size, size - at cannot wrap, and the loop stops with 0 to 7 bytes left
  // over.
  for (; size - at >= 8; at += 8) {
    const std::uint64_t m = word(at, 8);
    v[3] ^= m;
    sip_round(v);
    v[0] ^= m;
  }
  // For 11 bytes, one full word is consumed, bytes 8 to 10 fill the low three bytes, and 0x0B
  // fills the top byte.
  const std::uint64_t last = (static_cast<std::uint64_t>(size) << 56) | word(at, size - at);
  v[3] ^= last;
  sip_round(v);
  v[0] ^= last;
  v[2] ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

}  // namespace base
