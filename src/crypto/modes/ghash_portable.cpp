// Portable constant-time GHASH (no table lookups indexed by secrets) and the set-up of the 4-bit
// table that the SSSE3 routines read.

#include <cstring>
#include <initializer_list>

#include "crypto/core/byteorder.h"
#include "crypto/core/mem.h"
#include "crypto/modes/internal/ghash_impl.h"

namespace crypto {

namespace {

// 32x32 carry-less product from integer multiplications on operands split into four bit classes
// spaced four bits apart, so integer carries never reach a kept position.
inline std::uint64_t clmul32(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t a0 = a & 0x11111111u, a1 = a & 0x22222222u, a2 = a & 0x44444444u,
                      a3 = a & 0x88888888u;
  const std::uint64_t b0 = b & 0x11111111u, b1 = b & 0x22222222u, b2 = b & 0x44444444u,
                      b3 = b & 0x88888888u;
  const std::uint64_t c0 = (a0 * b0) ^ (a1 * b3) ^ (a2 * b2) ^ (a3 * b1);
  const std::uint64_t c1 = (a0 * b1) ^ (a1 * b0) ^ (a2 * b3) ^ (a3 * b2);
  const std::uint64_t c2 = (a0 * b2) ^ (a1 * b1) ^ (a2 * b0) ^ (a3 * b3);
  const std::uint64_t c3 = (a0 * b3) ^ (a1 * b2) ^ (a2 * b1) ^ (a3 * b0);
  return (c0 & 0x1111111111111111ull) | (c1 & 0x2222222222222222ull) |
         (c2 & 0x4444444444444444ull) | (c3 & 0x8888888888888888ull);
}

}  // namespace

void clmul64_portable(std::uint64_t* out_lo, std::uint64_t* out_hi, std::uint64_t a,
                      std::uint64_t b) {
  const std::uint32_t a_lo = std::uint32_t(a), a_hi = std::uint32_t(a >> 32);
  const std::uint32_t b_lo = std::uint32_t(b), b_hi = std::uint32_t(b >> 32);
  const std::uint64_t lo = clmul32(a_lo, b_lo);
  const std::uint64_t hi = clmul32(a_hi, b_hi);
  const std::uint64_t mid = clmul32(a_lo ^ a_hi, b_lo ^ b_hi) ^ lo ^ hi;
  *out_lo = lo ^ (mid << 32);
  *out_hi = hi ^ (mid >> 32);
}

void ghash_mul_portable(std::uint64_t* w0, std::uint64_t* w1, const GhashEntry* key) {
  const std::uint64_t hi = key->w[0], lo = key->w[1];
  std::uint64_t r0, r1, r2, r3, m0, m1;
  clmul64_portable(&r0, &r1, *w0, lo);
  clmul64_portable(&r2, &r3, *w1, hi);
  clmul64_portable(&m0, &m1, *w0 ^ *w1, hi ^ lo);
  m0 ^= r0 ^ r2;
  m1 ^= r1 ^ r3;
  r2 ^= m1;
  r1 ^= m0;
  // Reduce r3:r2:r1:r0 times x^-128 modulo x^128 + x^127 + x^126 + x^121 + 1.
  r1 ^= (r0 << 63) ^ (r0 << 62) ^ (r0 << 57);
  r2 ^= r0;
  r3 ^= r1;
  for (int s : {1, 2, 7}) {
    r2 ^= (r0 >> s) ^ (r1 << (64 - s));
    r3 ^= r1 >> s;
  }
  *w0 = r2;
  *w1 = r3;
}

void gcm_init_portable(GhashEntry Htable[16], std::uint64_t hi, std::uint64_t lo) {
  std::memset(Htable, 0, sizeof(GhashEntry) * 16);
  const std::uint64_t c = hi >> 63;
  Htable[0].w[0] = ((hi << 1) | (lo >> 63)) ^ (0xC200000000000000ull & (0 - c));
  Htable[0].w[1] = (lo << 1) | c;
}

void gcm_gmult_portable(std::uint8_t Xi[16], const GhashEntry Htable[16]) {
  std::uint64_t w0 = load_be64(Xi + 8), w1 = load_be64(Xi);
  ghash_mul_portable(&w0, &w1, &Htable[0]);
  store_be64(Xi, w1);
  store_be64(Xi + 8, w0);
}

void gcm_ghash_portable(std::uint8_t Xi[16], const GhashEntry Htable[16], const std::uint8_t* in,
                        std::size_t len) {
  std::uint64_t w0 = load_be64(Xi + 8), w1 = load_be64(Xi);
  for (; len >= 16; len -= 16, in += 16) {
    w0 ^= load_be64(in + 8);
    w1 ^= load_be64(in);
    ghash_mul_portable(&w0, &w1, &Htable[0]);
  }
  store_be64(Xi, w1);
  store_be64(Xi + 8, w0);
}

void gcm_init_ssse3_table_untransposed_for_test(GhashEntry Htable[16], std::uint64_t d,
                                                std::uint64_t e) {
  std::uint64_t hi[16] = {}, lo[16] = {};
  // Entries 8, 4, 2, 1: H, H x, H x^2, H x^3 in the GHASH bit order.
  std::uint64_t bh[4], bl[4];  // entries 8, 4, 2, 1
  bh[0] = d;
  bl[0] = e;
  for (int k = 1; k < 4; k++) {
    const std::uint64_t carry = bl[k - 1] & 1;
    bl[k] = (bl[k - 1] >> 1) | (bh[k - 1] << 63);
    bh[k] = (bh[k - 1] >> 1) ^ (0xE100000000000000ull & (0 - carry));
  }
  for (int i = 0; i < 16; i++) {
    for (int k = 0; k < 4; k++) {
      const std::uint64_t m = 0 - std::uint64_t((i >> (3 - k)) & 1);
      hi[i] ^= bh[k] & m;
      lo[i] ^= bl[k] & m;
    }
    // Low word first, then the high word.
    Htable[i].w[0] = lo[i];
    Htable[i].w[1] = hi[i];
  }
  mem_cleanse(bh, sizeof bh);
  mem_cleanse(bl, sizeof bl);
  mem_cleanse(hi, sizeof hi);
  mem_cleanse(lo, sizeof lo);
}

void gcm_init_ssse3_table(GhashEntry Htable[16], std::uint64_t d, std::uint64_t e) {
  gcm_init_ssse3_table_untransposed_for_test(Htable, d, e);
  // Transpose the 16 x 16 byte matrix so row r holds byte r of all sixteen multiples.
  std::uint8_t* m = reinterpret_cast<std::uint8_t*>(Htable);
  for (int r = 0; r < 16; r++)
    for (int c = r + 1; c < 16; c++) {
      std::uint8_t t = m[16 * r + c];
      m[16 * r + c] = m[16 * c + r];
      m[16 * c + r] = t;
    }
}

}  // namespace crypto
