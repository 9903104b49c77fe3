#pragma once

// The scalar rounds of SHA-1, SHA-256 and SHA-512, shared by the portable and the vector block
// routines; `wk` is the schedule word plus the round constant. They are macros over the caller's
// own working variables rather than inline functions: passing the variables by reference, even
// to a forced-inline function, changed the register allocation of the unrolled rounds and cost
// 1-3% in cycles per byte.

#include <cstdint>

#include "crypto/digest/internal/sha_impl.h"

namespace crypto::internal {

inline constexpr std::uint32_t kSha1K[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

// Adds the working variables of a finished block into the chaining words, in order.
template <class Word, class... Vars>
__attribute__((always_inline)) inline void sha_feed_forward(Word* h, Vars... vars) {
  int i = 0;
  ((h[i++] += vars), ...);
}

}  // namespace crypto::internal

// Round `i` (0..79, a constant once the caller's loop is unrolled) of SHA-1.
#define SHA1_ROUND(i, wk, a, b, c, d, e)                         \
  do {                                                           \
    std::uint32_t sha_f;                                         \
    if ((i) < 20) {                                              \
      sha_f = d ^ (b & (c ^ d));                                 \
    } else if ((i) < 40 || (i) >= 60) {                          \
      sha_f = b ^ c ^ d;                                         \
    } else {                                                     \
      sha_f = (b & c) | (d & (b | c));                           \
    }                                                            \
    const std::uint32_t sha_t = rotl32(a, 5) + sha_f + e + wk; \
    e = d;                                                       \
    d = c;                                                       \
    c = rotl32(b, 30);                                           \
    b = a;                                                       \
    a = sha_t;                                                   \
  } while (0)

// One SHA-2 round: Sigma0 of `a` rotates by s0..s2, Sigma1 of `e` by s3..s5.
#define SHA2_ROUND(Word, rotr, s0, s1, s2, s3, s4, s5, wk, a, b, c, d, e, f, g, hh) \
  do {                                                                              \
    const Word sha_S1 = rotr(e, s3) ^ rotr(e, s4) ^ rotr(e, s5);                    \
    const Word sha_ch = g ^ (e & (f ^ g));                                          \
    const Word sha_t1 = hh + sha_S1 + sha_ch + wk;                                \
    const Word sha_S0 = rotr(a, s0) ^ rotr(a, s1) ^ rotr(a, s2);                    \
    const Word sha_maj = (a & b) | (c & (a | b));                                   \
    hh = g;                                                                         \
    g = f;                                                                          \
    f = e;                                                                          \
    e = d + sha_t1;                                                                 \
    d = c;                                                                          \
    c = b;                                                                          \
    b = a;                                                                          \
    a = sha_t1 + sha_S0 + sha_maj;                                                  \
  } while (0)

#define SHA256_ROUND(wk, a, b, c, d, e, f, g, hh) \
  SHA2_ROUND(std::uint32_t, rotr32, 2, 13, 22, 6, 11, 25, wk, a, b, c, d, e, f, g, hh)
#define SHA512_ROUND(wk, a, b, c, d, e, f, g, hh) \
  SHA2_ROUND(std::uint64_t, rotr64, 28, 34, 39, 14, 18, 41, wk, a, b, c, d, e, f, g, hh)
