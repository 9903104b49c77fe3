#pragma once

// Radix-2^64 Poly1305 used inside the stitched ChaCha20-Poly1305 routines: r and pad as two
// 64-bit words, the accumulator as three words (the top one holds a few bits). A block: add it
// with the 2^128 bit, form the four-word product t = h r (four 64x64 products, h2 times each word
// of r in one word), and fold the part at or above 2^130 back five times: h = (t0, t1, t2 & 3) +
// q + (q >> 2) with q = (t2 & ~3, t3). Inline so it takes the instruction set of the routine it is
// built into.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <x86intrin.h>

#include "crypto/core/byteorder.h"

namespace crypto::poly64 {

using u128 = unsigned __int128;

struct State {
  std::uint64_t r0, r1, pad0, pad1;
  std::uint64_t h0, h1, h2;
  std::uint8_t buf[16];
  std::size_t buf_used;
};

inline void init(State* s, const std::uint8_t key[32]) {
  s->r0 = load_le64(key) & 0x0ffffffc0fffffffull;
  s->r1 = load_le64(key + 8) & 0x0ffffffc0ffffffcull;
  s->pad0 = load_le64(key + 16);
  s->pad1 = load_le64(key + 24);
  s->h0 = s->h1 = s->h2 = 0;
  s->buf_used = 0;
}

// Absorbs one 16-byte block, with the 2^128 bit, into an accumulator held in the caller's
// variables, so it stays in registers across the caller's other work.
__attribute__((always_inline)) inline void block(std::uint64_t& h0, std::uint64_t& h1,
                                                 std::uint64_t& h2, std::uint64_t r0,
                                                 std::uint64_t r1, const std::uint8_t* in) {
  unsigned long long a0, a1, t1, t2, t3;
  unsigned char c = _addcarry_u64(0, h0, load_le64(in), &a0);
  c = _addcarry_u64(c, h1, load_le64(in + 8), &a1);
  h2 += 1 + c;
  h0 = a0;
  h1 = a1;

  // t = h r: no word overflows, as r0 and r1 are below 2^60 after the clamp and h2 is below 8.
  const u128 p00 = u128(h0) * r0, p01 = u128(h0) * r1, p10 = u128(h1) * r0, p11 = u128(h1) * r1;
  const std::uint64_t t0 = std::uint64_t(p00);
  c = _addcarry_u64(0, std::uint64_t(p00 >> 64), std::uint64_t(p01), &t1);
  c = _addcarry_u64(c, std::uint64_t(p01 >> 64), std::uint64_t(p11), &t2);
  _addcarry_u64(c, std::uint64_t(p11 >> 64), 0, &t3);
  c = _addcarry_u64(0, t1, std::uint64_t(p10), &t1);
  c = _addcarry_u64(c, t2, std::uint64_t(p10 >> 64), &t2);
  _addcarry_u64(c, t3, 0, &t3);
  c = _addcarry_u64(0, t2, h2 * r0, &t2);
  _addcarry_u64(c, t3, h2 * r1, &t3);

  // h = (t0, t1, t2 & 3) + q + (q >> 2), q = (t2 & ~3, t3).
  const std::uint64_t q0 = t2 & ~std::uint64_t(3), q1 = t3;
  h2 = t2 & 3;
  c = _addcarry_u64(0, t0, q0, &a0);
  c = _addcarry_u64(c, t1, q1, &a1);
  h2 += c;
  c = _addcarry_u64(0, a0, (q0 >> 2) | (q1 << 62), &a0);
  c = _addcarry_u64(c, a1, q1 >> 2, &a1);
  h2 += c;
  h0 = a0;
  h1 = a1;
}

// The parts of the step the MULX and MUL sequences share, over the same operand names: adding
// the block (with its 2^128 bit) to h, and, once t0, t1 sit in h0, h1, t2, t3 in t2, t3 and the
// two middle products in (x, y) and (u, v), summing them with h2's products and folding the result
// to h = (t0, t1, t2 & 3) + q + (q >> 2), q = (t2 & ~3, t3).
#define POLY64_ADD_BLOCK \
  "add %[m0], %[h0]\n\t" \
  "adc %[m1], %[h1]\n\t" \
  "adc $1, %[h2]\n\t"
#define POLY64_SUM_AND_FOLD   \
  "add %[x], %[h1]\n\t"       \
  "adc %[y], %[t2]\n\t"       \
  "adc $0, %[t3]\n\t"         \
  "add %[u], %[h1]\n\t"       \
  "adc %[v], %[t2]\n\t"       \
  "adc $0, %[t3]\n\t"         \
  "mov %[r0], %[x]\n\t"       \
  "imul %[h2], %[x]\n\t"      \
  "imul %[r1], %[h2]\n\t"     \
  "add %[x], %[t2]\n\t"       \
  "adc %[h2], %[t3]\n\t"      \
  "mov %[t2], %[h2]\n\t"      \
  "and $3, %[h2]\n\t"         \
  "and $-4, %[t2]\n\t"        \
  "add %[t2], %[h0]\n\t"      \
  "adc %[t3], %[h1]\n\t"      \
  "adc $0, %[h2]\n\t"         \
  "shrd $2, %[t3], %[t2]\n\t" \
  "shr $2, %[t3]\n\t"         \
  "add %[t2], %[h0]\n\t"      \
  "adc %[t3], %[h1]\n\t"      \
  "adc $0, %[h2]"

// The same step in a fixed instruction sequence with the flag-preserving multiply (MULX), for
// routines built with BMI2: the compiler's form of `block` passed partial products through the
// stack inside the stitched rounds, which lengthened the multiply chain the rounds have to hide.
__attribute__((always_inline)) inline void block_mulx(std::uint64_t& h0, std::uint64_t& h1,
                                                      std::uint64_t& h2, std::uint64_t r0,
                                                      std::uint64_t r1, const std::uint8_t* in) {
  using u64_alias = std::uint64_t __attribute__((may_alias));
  // h0 and h1 take the product's low words t0 and t1 once they have gone to the multiplier, and
  // h1 r1 lands in t2 and t3 directly, so no word is copied or cleared on the way.
  std::uint64_t t2, t3, x, y, u, v, rdx;
  asm(POLY64_ADD_BLOCK
      "mov %[h1], %%rdx\n\t"
      "mulx %[r1], %[t2], %[t3]\n\t"  // t = h1 r1 (two words up)
      "mulx %[r0], %[x], %[y]\n\t"    // h1 r0 (one word up)
      "mov %[h0], %%rdx\n\t"
      "mulx %[r0], %[h0], %[h1]\n\t"  // + h0 r0: t0 and t1
      "mulx %[r1], %[u], %[v]\n\t"    // h0 r1 (one word up)
      POLY64_SUM_AND_FOLD
      : [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2), [t2] "=&r"(t2), [t3] "=&r"(t3),
        [x] "=&r"(x), [y] "=&r"(y), [u] "=&r"(u), [v] "=&r"(v), "=&d"(rdx)
      : [r0] "rm"(r0), [r1] "rm"(r1), [m0] "m"(*reinterpret_cast<const u64_alias*>(in)),
        [m1] "m"(*reinterpret_cast<const u64_alias*>(in + 8))
      : "cc");
}

// The same step in a fixed instruction sequence with the base instruction set's multiply (MUL,
// through rax and rdx), for routines that may run without BMI2: the compiler's form of `block`
// turned the carries into setb and byte adds and passed words through the stack inside the
// stitched rounds.
__attribute__((always_inline)) inline void block_mul(std::uint64_t& h0, std::uint64_t& h1,
                                                     std::uint64_t& h2, std::uint64_t r0,
                                                     std::uint64_t r1, const std::uint8_t* in) {
  using u64_alias = std::uint64_t __attribute__((may_alias));
  std::uint64_t t2, t3, x, y, u, v, rax, rdx;
  asm(POLY64_ADD_BLOCK
      "mov %[h1], %%rax\n\t"
      "mulq %[r1]\n\t"  // t = h1 r1 (two words up)
      "mov %%rax, %[t2]\n\t"
      "mov %%rdx, %[t3]\n\t"
      "mov %[h1], %%rax\n\t"
      "mulq %[r0]\n\t"  // h1 r0 (one word up)
      "mov %%rax, %[x]\n\t"
      "mov %%rdx, %[y]\n\t"
      "mov %[h0], %%rax\n\t"
      "mulq %[r1]\n\t"  // h0 r1 (one word up)
      "mov %%rax, %[u]\n\t"
      "mov %%rdx, %[v]\n\t"
      "mov %[h0], %%rax\n\t"
      "mulq %[r0]\n\t"  // + h0 r0: t0 and t1
      "mov %%rax, %[h0]\n\t"
      "mov %%rdx, %[h1]\n\t" POLY64_SUM_AND_FOLD
      : [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2), [t2] "=&r"(t2), [t3] "=&r"(t3),
        [x] "=&r"(x), [y] "=&r"(y), [u] "=&r"(u), [v] "=&r"(v), "=&a"(rax), "=&d"(rdx)
      : [r0] "rm"(r0), [r1] "rm"(r1), [m0] "m"(*reinterpret_cast<const u64_alias*>(in)),
        [m1] "m"(*reinterpret_cast<const u64_alias*>(in + 8))
      : "cc");
}

#undef POLY64_ADD_BLOCK
#undef POLY64_SUM_AND_FOLD

// Absorbs whole 16-byte blocks, each with the 2^128 bit.
__attribute__((always_inline)) inline void blocks(State* s, const std::uint8_t* in,
                                                  std::size_t nblocks) {
  std::uint64_t h0 = s->h0, h1 = s->h1, h2 = s->h2;
  const std::uint64_t r0 = s->r0, r1 = s->r1;
  for (std::size_t i = 0; i < nblocks; i++, in += 16) block(h0, h1, h2, r0, r1, in);
  s->h0 = h0;
  s->h1 = h1;
  s->h2 = h2;
}

// Byte-stream feed on top of `blocks`; `pad` zero-fills an open block.
inline void update(State* s, const std::uint8_t* in, std::size_t len) {
  if (s->buf_used) {
    std::size_t n = 16 - s->buf_used;
    if (n > len) n = len;
    std::memcpy(s->buf + s->buf_used, in, n);
    s->buf_used += n;
    in += n;
    len -= n;
    if (s->buf_used < 16) return;
    blocks(s, s->buf, 1);
    s->buf_used = 0;
  }
  blocks(s, in, len / 16);
  in += len & ~std::size_t(15);
  len &= 15;
  if (len) {
    std::memcpy(s->buf, in, len);
    s->buf_used = len;
  }
}

inline void pad(State* s) {
  if (s->buf_used) {
    std::memset(s->buf + s->buf_used, 0, 16 - s->buf_used);
    blocks(s, s->buf, 1);
    s->buf_used = 0;
  }
}

inline void finish(State* s, std::uint8_t tag[16]) {
  // g = h - (2^130 - 5); keep h when that borrows out of the top word.
  u128 a = u128(s->h0) + 5;
  const std::uint64_t g0 = std::uint64_t(a);
  a = u128(s->h1) + std::uint64_t(a >> 64);
  const std::uint64_t g1 = std::uint64_t(a);
  const std::uint64_t g2 = s->h2 + std::uint64_t(a >> 64);
  const std::uint64_t take_g = 0 - (g2 >> 2);  // g2 is at most 7
  std::uint64_t h0 = (s->h0 & ~take_g) | (g0 & take_g);
  std::uint64_t h1 = (s->h1 & ~take_g) | (g1 & take_g);
  a = u128(h0) + s->pad0;
  h0 = std::uint64_t(a);
  h1 = h1 + s->pad1 + std::uint64_t(a >> 64);
  std::memcpy(tag, &h0, 8);
  std::memcpy(tag + 8, &h1, 8);
}

}  // namespace crypto::poly64
