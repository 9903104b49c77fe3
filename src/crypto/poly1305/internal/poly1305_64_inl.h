#pragma once

// Radix-2^64 Poly1305 used inside the stitched ChaCha20-Poly1305 routines: r and pad as two
// 64-bit words, the accumulator as three words (the top one holds a few bits). Each product is
// reduced through 5/4 r1, which the clamp makes exact, so a block costs four 64x64 products. Inline
// so it takes the instruction set (BMI2 MULX) of the routine it is built into.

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
// variables, so it stays in registers across the caller's other work. s1 = r1 + (r1 >> 2).
__attribute__((always_inline)) inline void block(std::uint64_t& h0, std::uint64_t& h1,
                                                 std::uint64_t& h2, std::uint64_t r0,
                                                 std::uint64_t r1, std::uint64_t s1,
                                                 const std::uint8_t* in) {
  unsigned long long t0, t1;
  unsigned char c = _addcarry_u64(0, h0, load_le64(in), &t0);
  c = _addcarry_u64(c, h1, load_le64(in + 8), &t1);
  h2 += 1 + c;
  h0 = t0;
  h1 = t1;

  // h *= r modulo 2^130 - 5, partially reduced. s1 = 5/4 r1 (r1 is a multiple of 4 after the
  // clamp) folds the terms at or above 2^128 into the low words.
  const u128 p00 = u128(h0) * r0, p11 = u128(h1) * s1;
  const u128 p01 = u128(h0) * r1, p10 = u128(h1) * r0;
  unsigned long long d0l, d0h, d1l, d1h;
  c = _addcarry_u64(0, std::uint64_t(p00), std::uint64_t(p11), &d0l);
  _addcarry_u64(c, std::uint64_t(p00 >> 64), std::uint64_t(p11 >> 64), &d0h);
  c = _addcarry_u64(0, std::uint64_t(p01), std::uint64_t(p10), &d1l);
  _addcarry_u64(c, std::uint64_t(p01 >> 64), std::uint64_t(p10 >> 64), &d1h);
  c = _addcarry_u64(0, d1l, h2 * s1, &d1l);
  _addcarry_u64(c, d1h, 0, &d1h);
  c = _addcarry_u64(0, d1l, d0h, &d1l);
  _addcarry_u64(c, d1h, 0, &d1h);
  h2 = h2 * r0 + d1h;
  // Add 5 times the part at or above 2^130: (h2 & ~3) + (h2 >> 2).
  const std::uint64_t fold = (h2 >> 2) + (h2 & ~std::uint64_t(3));
  h2 &= 3;
  c = _addcarry_u64(0, d0l, fold, &t0);
  c = _addcarry_u64(c, d1l, 0, &t1);
  h0 = t0;
  h1 = t1;
  h2 += c;
}

// The same step in a fixed instruction sequence for routines built with BMI2 (MULX): the
// compiler's form of `block` passed partial products through the stack inside the stitched
// rounds, which lengthened the multiply chain the rounds have to hide.
__attribute__((always_inline)) inline void block_mulx(std::uint64_t& h0, std::uint64_t& h1,
                                                      std::uint64_t& h2, std::uint64_t r0,
                                                      std::uint64_t r1, std::uint64_t s1,
                                                      const std::uint8_t* in) {
  using u64_alias = std::uint64_t __attribute__((may_alias));
  std::uint64_t t0, t1, t2, t3, rdx;
  asm("add %[m0], %[h0]\n\t"  // h += block + 2^128
      "adc %[m1], %[h1]\n\t"
      "adc $1, %[h2]\n\t"
      "mov %[h0], %%rdx\n\t"
      "mulx %[r0], %[h0], %[t2]\n\t"  // d0 = h0 r0 (h0:t2)
      "mulx %[r1], %[t0], %[t3]\n\t"  // h0 r1 (t0:t3)
      "mov %[h1], %%rdx\n\t"
      "mulx %[s1], %[h1], %[t1]\n\t"  // d0 += h1 s1
      "add %[h1], %[h0]\n\t"
      "adc %[t1], %[t2]\n\t"
      "mulx %[r0], %[h1], %[t1]\n\t"  // d1 = h1 r0 + h0 r1 (h1:t1)
      "add %[t0], %[h1]\n\t"
      "adc %[t3], %[t1]\n\t"
      "mov %[s1], %[t0]\n\t"  // d1 += h2 s1 + high word of d0
      "imul %[h2], %[t0]\n\t"
      "imul %[r0], %[h2]\n\t"
      "add %[t0], %[h1]\n\t"
      "adc $0, %[t1]\n\t"
      "add %[t2], %[h1]\n\t"
      "adc $0, %[t1]\n\t"
      "add %[t1], %[h2]\n\t"  // h2 = h2 r0 + high word of d1
      "mov %[h2], %[t0]\n\t"  // fold (h2 >> 2) + (h2 & ~3), keep h2 & 3
      "shr $2, %[t0]\n\t"
      "mov %[h2], %[t1]\n\t"
      "and $-4, %[t1]\n\t"
      "add %[t1], %[t0]\n\t"
      "and $3, %[h2]\n\t"
      "add %[t0], %[h0]\n\t"
      "adc $0, %[h1]\n\t"
      "adc $0, %[h2]"
      : [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2), [t0] "=&r"(t0), [t1] "=&r"(t1),
        [t2] "=&r"(t2), [t3] "=&r"(t3), "=&d"(rdx)
      : [r0] "rm"(r0), [r1] "rm"(r1), [s1] "rm"(s1),
        [m0] "m"(*reinterpret_cast<const u64_alias*>(in)),
        [m1] "m"(*reinterpret_cast<const u64_alias*>(in + 8))
      : "cc");
}

// Absorbs whole 16-byte blocks, each with the 2^128 bit.
__attribute__((always_inline)) inline void blocks(State* s, const std::uint8_t* in,
                                                  std::size_t nblocks) {
  std::uint64_t h0 = s->h0, h1 = s->h1, h2 = s->h2;
  const std::uint64_t r0 = s->r0, r1 = s->r1, s1 = r1 + (r1 >> 2);
  for (std::size_t i = 0; i < nblocks; i++, in += 16) block(h0, h1, h2, r0, r1, s1, in);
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
