// ML-DSA sampling: the hash H over up to three inputs, ExpandA, ExpandS, ExpandMask and
// SampleInBall, four polynomials per Keccak call where the scheme samples in bulk.

#include <cstring>

#include "crypto/core/mem.h"
#include "crypto/digest/keccak.h"
#include "crypto/mldsa/internal/mldsa_poly.h"

namespace crypto::mldsa {

namespace {

// Bytes per output block of SHAKE128 and SHAKE256. Every buffer below holds a whole number of
// these blocks.
constexpr std::size_t kShake128Rate = 168;
constexpr std::size_t kShake256Rate = 136;

// Appends to c, from index filled, the 3-byte candidates in buf that fall below kQ and returns the
// new count. A caller can feed further buffers to continue the same polynomial.
unsigned rej_uniform(std::int32_t* c, unsigned filled, const std::uint8_t* buf,
                     std::size_t len) noexcept {
  for (std::size_t pos = 0; filled < kN && pos + 3 <= len; pos += 3) {
    // Three little-endian bytes, with the top bit of the third cleared, give a 23-bit candidate;
    // e.g. bytes 01 00 80 give 1, which is accepted. A tail shorter than three bytes is dropped,
    // which never happens for 168 or 840 bytes since both are multiples of 3.
    const std::uint32_t v =
        buf[pos] | (std::uint32_t{buf[pos + 1]} << 8) | (std::uint32_t{buf[pos + 2] & 0x7Fu} << 16);
    if (v < static_cast<std::uint32_t>(kQ)) c[filled++] = static_cast<std::int32_t>(v);
  }
  return filled;
}

// Four lanes share one four-way Keccak state, and 34 bytes of each lane are absorbed from seeds at
// offsets 0, 64, 128 and 192.
void rej_ntt_poly_x4(MlDsaPoly* p0, MlDsaPoly* p1, MlDsaPoly* p2, MlDsaPoly* p3,
                     const std::uint8_t seeds[256]) noexcept {
  std::uint64_t A[4][25] = {};
  MlDsaPoly* p[4] = {p0, p1, p2, p3};
  alignas(32) std::uint8_t buf[4][5 * kShake128Rate];
  keccak_absorb_x4(A, seeds, seeds + 64, seeds + 128, seeds + 192, 34, kShake128Rate, 0x1F);
  keccak_squeeze_blocks_x4(A, buf[0], buf[1], buf[2], buf[3], 5, kShake128Rate);
  unsigned n[4];
  for (int l = 0; l < 4; ++l) n[l] = rej_uniform(p[l]->c, 0, buf[l], 5 * kShake128Rate);
  // All lanes squeeze another block together. A lane already at kN gets the block too, but
  // rej_uniform writes nothing once filled equals kN.
  while (n[0] < kN || n[1] < kN || n[2] < kN || n[3] < kN) {
    keccak_squeeze_blocks_x4(A, buf[0], buf[1], buf[2], buf[3], 1, kShake128Rate);
    for (int l = 0; l < 4; ++l) n[l] = rej_uniform(p[l]->c, n[l], buf[l], kShake128Rate);
  }
  mem_cleanse(buf, sizeof buf);
}

}  // namespace

// Absorbing the inputs one after another hashes their concatenation. Null or empty inputs add
// nothing, and without an output buffer the state is only wiped.
void shake256_concat(std::uint8_t* out, std::size_t out_len, const std::uint8_t* in1,
                     std::size_t len1, const std::uint8_t* in2, std::size_t len2,
                     const std::uint8_t* in3, std::size_t len3) noexcept {
  KeccakState ctx;
  shake256_init(&ctx);
  if (in1 != nullptr && len1 != 0) keccak_absorb(&ctx, in1, len1);
  if (in2 != nullptr && len2 != 0) keccak_absorb(&ctx, in2, len2);
  if (in3 != nullptr && len3 != 0) keccak_absorb(&ctx, in3, len3);
  if (out != nullptr && out_len > 0) shake_squeeze(out, &ctx, out_len);
  mem_cleanse(&ctx, sizeof ctx);
}

// Single-lane form with the same schedule: 840 bytes first, then one 168-byte block per round
// until kN coefficients are accepted.
void rej_ntt_poly(MlDsaPoly* p, const std::uint8_t seed[34]) noexcept {
  KeccakState ctx;
  shake128_init(&ctx);
  keccak_absorb(&ctx, seed, 34);
  std::uint8_t buf[5 * kShake128Rate];
  shake_squeeze(buf, &ctx, sizeof buf);
  unsigned n = rej_uniform(p->c, 0, buf, sizeof buf);
  while (n < kN) {
    shake_squeeze(buf, &ctx, kShake128Rate);
    n = rej_uniform(p->c, n, buf, kShake128Rate);
  }
  mem_cleanse(buf, sizeof buf);
  mem_cleanse(&ctx, sizeof ctx);
}

// Fills a row-major k×l matrix; polynomial t is seeded by rho followed by column t % l and row t /
// l. With l = 4, t = 6 gives bytes 2 and 1, which is row 1, column 2.
void expand_a(MlDsaPoly* a, const std::uint8_t rho[32], int k, int l) noexcept {
  alignas(32) std::uint8_t seeds[256];
  const int total = k * l;
  auto fill_seed = [&](std::uint8_t* s, int t) {
    std::memcpy(s, rho, 32);
    s[32] = static_cast<std::uint8_t>(t % l);
    s[33] = static_cast<std::uint8_t>(t / l);
  };
  int t = 0;
  // Whole groups of four go through the four-lane sampler; e.g. k·l = 30 gives seven groups (28
  // polynomials) and two single calls below, which reuse the first 34 seed bytes.
  for (; t + 4 <= total; t += 4) {
    for (int lane = 0; lane < 4; ++lane) fill_seed(seeds + 64 * lane, t + lane);
    rej_ntt_poly_x4(&a[t], &a[t + 1], &a[t + 2], &a[t + 3], seeds);
  }
  for (; t < total; ++t) {
    fill_seed(seeds, t);
    rej_ntt_poly(&a[t], seeds);
  }
  mem_cleanse(seeds, sizeof seeds);
}

// Each byte yields up to two candidates, low nibble first. A nibble of 15 is rejected and the rest
// map into [−2, 2].
unsigned rej_eta2(std::int32_t* c, unsigned count, unsigned filled, const std::uint8_t* buf,
                  std::size_t len) noexcept {
  for (std::size_t pos = 0; filled < count && pos < len; ++pos) {
    const std::uint32_t lo = buf[pos] & 0x0F, hi = buf[pos] >> 4;
    // (lo·205) >> 10 equals lo / 5 for lo ≤ 14, so the subtraction gives lo mod 5; e.g. lo = 13:
    // 2665 >> 10 = 2, 13 − 10 = 3, coefficient −1.
    if (lo < 15) c[filled++] = 2 - static_cast<std::int32_t>(lo - 5 * ((lo * 205) >> 10));
    // When the low nibble completes the polynomial, the high nibble is discarded.
    if (hi < 15 && filled < count)
      c[filled++] = 2 - static_cast<std::int32_t>(hi - 5 * ((hi * 205) >> 10));
  }
  return filled;
}

// Same nibble scheme with bound 9: nibbles 0..8 map to 4 − x in [−4, 4], and 9..15 are rejected.
unsigned rej_eta4(std::int32_t* c, unsigned count, unsigned filled, const std::uint8_t* buf,
                  std::size_t len) noexcept {
  for (std::size_t pos = 0; filled < count && pos < len; ++pos) {
    const std::uint32_t lo = buf[pos] & 0x0F, hi = buf[pos] >> 4;
    if (lo < 9) c[filled++] = 4 - static_cast<std::int32_t>(lo);
    if (hi < 9 && filled < count) c[filled++] = 4 - static_cast<std::int32_t>(hi);
  }
  return filled;
}

// Samples four polynomials with small coefficients, one SHAKE256 lane each. eta == 2 selects the
// eta-2 parser, and any other value selects the eta-4 one.
void expand_s_x4(MlDsaPoly* p0, MlDsaPoly* p1, MlDsaPoly* p2, MlDsaPoly* p3,
                 const std::uint8_t rho_prime[64], int eta, std::uint8_t n0, std::uint8_t n1,
                 std::uint8_t n2, std::uint8_t n3) noexcept {
  alignas(32) std::uint8_t seeds[4][66];
  const std::uint8_t nonces[4] = {n0, n1, n2, n3};
  for (int lane = 0; lane < 4; ++lane) {
    std::memcpy(seeds[lane], rho_prime, 64);
    seeds[lane][64] = nonces[lane];
    seeds[lane][65] = 0;
  }
  std::uint64_t A[4][25] = {};
  keccak_absorb_x4(A, seeds[0], seeds[1], seeds[2], seeds[3], 66, kShake256Rate, 0x1F);
  // The eta-2 parser accepts 15 of 16 nibbles and the eta-4 parser only 9 of 16, so one 136-byte
  // block is taken up front for eta 2 and two for eta 4. Later blocks follow one at a time.
  const std::size_t first_blocks = eta == 2 ? 1 : 2;
  alignas(32) std::uint8_t buf[4][2 * kShake256Rate];
  keccak_squeeze_blocks_x4(A, buf[0], buf[1], buf[2], buf[3], first_blocks, kShake256Rate);
  MlDsaPoly* p[4] = {p0, p1, p2, p3};
  auto parse = eta == 2 ? rej_eta2 : rej_eta4;
  unsigned n[4];
  for (int lane = 0; lane < 4; ++lane)
    n[lane] = parse(p[lane]->c, kN, 0, buf[lane], first_blocks * kShake256Rate);
  while (n[0] < kN || n[1] < kN || n[2] < kN || n[3] < kN) {
    keccak_squeeze_blocks_x4(A, buf[0], buf[1], buf[2], buf[3], 1, kShake256Rate);
    for (int lane = 0; lane < 4; ++lane)
      n[lane] = parse(p[lane]->c, kN, n[lane], buf[lane], kShake256Rate);
  }
  mem_cleanse(buf, sizeof buf);
  mem_cleanse(seeds, sizeof seeds);
  mem_cleanse(A, sizeof A);
}

// Needs no rejection: each lane's stream is cut at a fixed 680 bytes and unpacked directly. Any
// gamma1_bits other than 17 takes the unpack_z19 path.
void expand_mask_x4(MlDsaPoly* p0, MlDsaPoly* p1, MlDsaPoly* p2, MlDsaPoly* p3,
                    const std::uint8_t rho2[64], int gamma1_bits, std::uint16_t n0,
                    std::uint16_t n1, std::uint16_t n2, std::uint16_t n3) noexcept {
  alignas(32) std::uint8_t seeds[4][66];
  const std::uint16_t nonces[4] = {n0, n1, n2, n3};
  for (int lane = 0; lane < 4; ++lane) {
    std::memcpy(seeds[lane], rho2, 64);
    seeds[lane][64] = static_cast<std::uint8_t>(nonces[lane]);
    seeds[lane][65] = static_cast<std::uint8_t>(nonces[lane] >> 8);
  }
  alignas(32) std::uint8_t buf[4][5 * kShake256Rate];
  shake256_multi_input(seeds[0], seeds[1], seeds[2], seeds[3], 66, buf[0], buf[1], buf[2], buf[3],
                       5 * kShake256Rate);
  MlDsaPoly* p[4] = {p0, p1, p2, p3};
  for (int lane = 0; lane < 4; ++lane) {
    if (gamma1_bits == 17) {
      unpack_z17(p[lane], buf[lane]);
    } else {
      unpack_z19(p[lane], buf[lane]);
    }
  }
  mem_cleanse(buf, sizeof buf);
  mem_cleanse(seeds, sizeof seeds);
}

void expand_mask(MlDsaPoly* p, const std::uint8_t rho2[64], int gamma1_bits,
                 std::uint16_t nonce) noexcept {
  std::uint8_t seed[66];
  std::memcpy(seed, rho2, 64);
  seed[64] = static_cast<std::uint8_t>(nonce);
  seed[65] = static_cast<std::uint8_t>(nonce >> 8);
  std::uint8_t buf[5 * kShake256Rate];
  shake256_oneshot(seed, sizeof seed, buf, sizeof buf);
  if (gamma1_bits == 17) {
    unpack_z17(p, buf);
  } else {
    unpack_z19(p, buf);
  }
  mem_cleanse(buf, sizeof buf);
  mem_cleanse(seed, sizeof seed);
}

// Builds a polynomial with exactly tau coefficients of ±1 and zeros elsewhere, by an inside-out
// shuffle over the last tau positions.
void sample_in_ball(MlDsaPoly* c, const std::uint8_t* c_tilde, std::size_t c_tilde_len,
                    int tau) noexcept {
  KeccakState ctx;
  shake256_init(&ctx);
  keccak_absorb(&ctx, c_tilde, c_tilde_len);
  std::uint8_t buf[kShake256Rate];
  shake_squeeze(buf, &ctx, sizeof buf);
  std::uint64_t signs = 0;
  // The first 8 bytes, read little-endian, give 64 sign bits, one consumed per placed coefficient,
  // so tau must not exceed 64. Index bytes start at offset 8.
  for (int i = 0; i < 8; ++i) signs |= std::uint64_t{buf[i]} << (8 * i);
  std::size_t pos = 8;
  for (auto& x : c->c) x = 0;
  for (int i = kN - tau; i < kN; ++i) {
    unsigned j;
    // Draws index bytes until one is at most i, squeezing a fresh 136-byte block when the buffer
    // runs out. For i = 255 every byte is accepted.
    do {
      if (pos >= sizeof buf) {
        shake_squeeze(buf, &ctx, sizeof buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > static_cast<unsigned>(i));
    // The old value at j moves to i and j gets the sign (bit 0 gives +1, bit 1 gives −1); e.g. i =
    // 200, byte 230 rejected, byte 17 accepted: c[200] = c[17], c[17] = ±1. When j = i the sign
    // lands at i.
    c->c[i] = c->c[j];
    c->c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
  mem_cleanse(buf, sizeof buf);
  mem_cleanse(&signs, sizeof signs);
  mem_cleanse(&ctx, sizeof ctx);
}

}  // namespace crypto::mldsa
