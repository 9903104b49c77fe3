/*
 * SHA-1 block compression with a portable routine and a dispatcher to vector routines, plus the
 * public SHA-1 functions built on md32_update and md32_final. sha1_block re-runs the capability
 * checks on every call. sha1_impl_name repeats the same checks in the same order, so the two must
 * be changed together.
 */
#include <cstring>

#include "crypto/core/cpu.h"
#include "crypto/core/mem.h"
#include "crypto/digest/internal/sha_impl.h"
#include "crypto/digest/internal/sha_rounds.h"
#include "crypto/digest/sha.h"

namespace crypto {

namespace internal {

// Expands each block's 16 big-endian words to 80 schedule words, then runs 80 rounds using
// kSha1K[i/20] as the constant for each 20-round group.
void sha1_block_generic(std::uint32_t h[5], const std::uint8_t* data, std::size_t num) noexcept {
  std::uint32_t W[80];
  for (; num > 0; --num, data += 64) {
    for (int i = 0; i < 16; ++i) W[i] = load_be32(data + 4 * i);
    // Example: W[16] = rotl(W[13] ^ W[8] ^ W[2] ^ W[0], 1).
    for (int i = 16; i < 80; ++i) W[i] = rotl32(W[i - 3] ^ W[i - 8] ^ W[i - 14] ^ W[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#pragma GCC unroll 80
    for (int i = 0; i < 80; ++i) SHA1_ROUND(i, kSha1K[i / 20] + W[i], a, b, c, d, e);
    sha_feed_forward(h, a, b, c, d, e);
  }
  // Wipes the schedule of the last block.
  cleanse(W, sizeof W);
}

// First match wins: SHA extensions with SSSE3; AVX2 with BMI1, BMI2 and SSSE3; AVX with SSSE3 on
// Intel; SSSE3; portable.
void sha1_block(std::uint32_t h[5], const std::uint8_t* data, std::size_t num) noexcept {
  if (cpu_has_sha() && cpu_has_ssse3()) return sha1_block_shaext(h, data, num);
  if (cpu_has_avx2() && cpu_has_bmi2() && cpu_has_bmi1() && cpu_has_ssse3()) {
    return sha1_block_avx2(h, data, num);
  }
  if (cpu_has_avx() && cpu_has_ssse3() && cpu_is_intel()) return sha1_block_avx(h, data, num);
  if (cpu_has_ssse3()) return sha1_block_ssse3(h, data, num);
  sha1_block_generic(h, data, num);
}

}  // namespace internal

using namespace internal;

namespace {
void sha1_block_fn(std::uint32_t* h, const std::uint8_t* d, std::size_t n) noexcept {
  sha1_block(h, d, n);
}
}  // namespace

const char* sha1_impl_name() noexcept {
  if (cpu_has_sha() && cpu_has_ssse3()) return "shaext";
  if (cpu_has_avx2() && cpu_has_bmi2() && cpu_has_bmi1() && cpu_has_ssse3()) return "avx2";
  if (cpu_has_avx() && cpu_has_ssse3() && cpu_is_intel()) return "avx";
  if (cpu_has_ssse3()) return "ssse3";
  return "generic";
}

int sha1_init(Sha1State* s) noexcept {
  std::memset(s, 0, sizeof *s);
  s->h[0] = 0x67452301;
  s->h[1] = 0xefcdab89;
  s->h[2] = 0x98badcfe;
  s->h[3] = 0x10325476;
  s->h[4] = 0xc3d2e1f0;
  return 1;
}

int sha1_update(Sha1State* s, const void* data, std::size_t len) noexcept {
  md32_update(sha1_block_fn, s->h, s->data, &s->num, &s->len_hi, &s->len_lo,
              static_cast<const std::uint8_t*>(data), len);
  return 1;
}

int sha1_final(std::uint8_t out[SHA1_DIGEST_LENGTH], Sha1State* s) noexcept {
  // The length is appended big-endian, high word first, and the five digest words are written
  // big-endian.
  md32_final(sha1_block_fn, s->h, s->data, &s->num, s->len_hi, s->len_lo, true);
  for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, s->h[i]);
  return 1;
}

int sha1_get_state(const Sha1State* s, std::uint8_t out[20], std::uint64_t* bits) noexcept {
  // This is the same block-boundary test as for MD5: a multiple of 512 bits in len_lo means num is
  // 0.
  if (s->len_lo % 512 != 0) return 0;
  for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, s->h[i]);
  *bits = (std::uint64_t(s->len_hi) << 32) | s->len_lo;
  return 1;
}

int sha1_init_from_state(Sha1State* s, const std::uint8_t in[20], std::uint64_t bits) noexcept {
  if (bits % 512 != 0) return 0;
  // Zeroing starts from an empty buffer, so the restored state continues exactly at the block
  // boundary.
  std::memset(s, 0, sizeof *s);
  for (int i = 0; i < 5; ++i) s->h[i] = load_be32(in + 4 * i);
  s->len_hi = static_cast<std::uint32_t>(bits >> 32);
  s->len_lo = static_cast<std::uint32_t>(bits);
  return 1;
}

}  // namespace crypto
