/*
 * SHA-224/SHA-256 compression, dispatch and public functions. Both digests share Sha256State and
 * the same block routine; they differ only in initial words and md_len. sha256_final_impl compares
 * md_len with the requested output length before writing len/4 big-endian words. The one-shot
 * helper runs init, update and final on a stack state and then wipes it.
 */
#include <cstring>

#include "crypto/core/cpu.h"
#include "crypto/core/mem.h"
#include "crypto/digest/internal/sha_impl.h"
#include "crypto/digest/internal/sha_rounds.h"
#include "crypto/digest/sha.h"

namespace crypto {

namespace internal {

const std::uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Expands 16 big-endian words to 64 using two sigma functions, where W[i] depends on W[i-16],
// W[i-15], W[i-7] and W[i-2]; then runs 64 rounds, each adding kSha256K[i] + W[i].
void sha256_block_generic(std::uint32_t h[8], const std::uint8_t* data, std::size_t num) noexcept {
  std::uint32_t W[64];
  for (; num > 0; --num, data += 64) {
    for (int i = 0; i < 16; ++i) W[i] = load_be32(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr32(W[i - 15], 7) ^ rotr32(W[i - 15], 18) ^ (W[i - 15] >> 3);
      const std::uint32_t s1 = rotr32(W[i - 2], 17) ^ rotr32(W[i - 2], 19) ^ (W[i - 2] >> 10);
      W[i] = W[i - 16] + s0 + W[i - 7] + s1;
    }
    // The eighth register is named hh because h is already the chain array.
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
      SHA256_ROUND(kSha256K[i] + W[i], a, b, c, d, e, f, g, hh);
    }
    sha_feed_forward(h, a, b, c, d, e, f, g, hh);
  }
  // Wipes the schedule of the last block.
  cleanse(W, sizeof W);
}

// First match wins: SHA extensions; AVX with SSSE3 on Intel; SSSE3; portable.
void sha256_block(std::uint32_t h[8], const std::uint8_t* data, std::size_t num) noexcept {
  if (cpu_has_sha()) return sha256_block_shaext(h, data, num);
  if (cpu_has_avx() && cpu_has_ssse3() && cpu_is_intel()) return sha256_block_avx(h, data, num);
  if (cpu_has_ssse3()) return sha256_block_ssse3(h, data, num);
  sha256_block_generic(h, data, num);
}

}  // namespace internal

using namespace internal;

namespace {
void sha256_block_fn(std::uint32_t* h, const std::uint8_t* d, std::size_t n) noexcept {
  sha256_block(h, d, n);
}
}  // namespace

// Uses the same conditions in the same order as sha256_block, so the name matches the routine
// actually chosen.
const char* sha256_impl_name() noexcept {
  if (cpu_has_sha()) return "shaext";
  if (cpu_has_avx() && cpu_has_ssse3() && cpu_is_intel()) return "avx";
  if (cpu_has_ssse3()) return "ssse3";
  return "generic";
}

// Only the initial words and md_len differ from sha256_init.
int sha224_init(Sha256State* s) noexcept {
  std::memset(s, 0, sizeof *s);
  static constexpr std::uint32_t iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                          0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
  std::memcpy(s->h, iv, sizeof iv);
  s->md_len = SHA224_DIGEST_LENGTH;
  return 1;
}

int sha256_init(Sha256State* s) noexcept {
  std::memset(s, 0, sizeof *s);
  static constexpr std::uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(s->h, iv, sizeof iv);
  s->md_len = SHA256_DIGEST_LENGTH;
  return 1;
}

int sha256_update(Sha256State* s, const void* data, std::size_t len) noexcept {
  md32_update(sha256_block_fn, s->h, s->data, &s->num, &s->len_hi, &s->len_lo,
              static_cast<const std::uint8_t*>(data), len);
  return 1;
}

int sha256_final_impl(std::uint8_t* out, std::size_t len, Sha256State* s) noexcept {
  // The state is finalised before the length check, so on a mismatch it has still been consumed
  // and out is left unwritten.
  md32_final(sha256_block_fn, s->h, s->data, &s->num, s->len_hi, s->len_lo, true);
  if (len != s->md_len) return 0;
  // Writes len/4 words: 28/4 = 7 for SHA-224, which drops h[7], and 32/4 = 8 for SHA-256.
  for (std::size_t i = 0; i < len / 4; ++i) store_be32(out + 4 * i, s->h[i]);
  return 1;
}

int sha224_final(std::uint8_t out[SHA224_DIGEST_LENGTH], Sha256State* s) noexcept {
  return sha256_final_impl(out, SHA224_DIGEST_LENGTH, s);
}

int sha256_final(std::uint8_t out[SHA256_DIGEST_LENGTH], Sha256State* s) noexcept {
  return sha256_final_impl(out, SHA256_DIGEST_LENGTH, s);
}

int sha256_get_state(const Sha256State* s, std::uint8_t out[32], std::uint64_t* bits) noexcept {
  // Same block-boundary rule as SHA-1: it fails with 0 while a partial block is buffered.
  if (s->len_lo % 512 != 0) return 0;
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, s->h[i]);
  *bits = (std::uint64_t(s->len_hi) << 32) | s->len_lo;
  return 1;
}

namespace {
// Shared by both from-state inits; md_len decides which final length the restored state will
// accept.
int sha256_family_init_from_state(Sha256State* s, std::uint32_t md_len, const std::uint8_t in[32],
                                  std::uint64_t bits) {
  if (bits % 512 != 0) return 0;
  std::memset(s, 0, sizeof *s);
  for (int i = 0; i < 8; ++i) s->h[i] = load_be32(in + 4 * i);
  s->len_hi = static_cast<std::uint32_t>(bits >> 32);
  s->len_lo = static_cast<std::uint32_t>(bits);
  s->md_len = md_len;
  return 1;
}
}  // namespace

int sha224_init_from_state(Sha256State* s, const std::uint8_t in[32], std::uint64_t bits) noexcept {
  return sha256_family_init_from_state(s, SHA224_DIGEST_LENGTH, in, bits);
}

int sha256_init_from_state(Sha256State* s, const std::uint8_t in[32], std::uint64_t bits) noexcept {
  return sha256_family_init_from_state(s, SHA256_DIGEST_LENGTH, in, bits);
}

std::uint8_t* sha256_oneshot(const void* data, std::size_t len,
                             std::uint8_t out[SHA256_DIGEST_LENGTH]) noexcept {
  Sha256State s;
  sha256_init(&s);
  sha256_update(&s, data, len);
  // The result is not checked, since the length passed always equals the md_len that sha256_init
  // set.
  sha256_final_impl(out, SHA256_DIGEST_LENGTH, &s);
  // Wipes the chain words and buffered input from the stack copy.
  cleanse(&s, sizeof s);
  return out;
}

}  // namespace crypto
