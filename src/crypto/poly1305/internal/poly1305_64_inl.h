#pragma once

// Radix-2^64 Poly1305 used inside the stitched ChaCha20-Poly1305 routines: r and pad as two
// 64-bit words, the accumulator as three words (the top one holds a few bits). Inline so it
// takes the instruction set (BMI2 MULX) of the routine it is built into.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace crypto::poly64 {

using u128 = unsigned __int128;

struct State {
  std::uint64_t r0, r1, pad0, pad1;
  std::uint64_t h0, h1, h2;
  std::uint8_t buf[16];
  std::size_t buf_used;
};

inline std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void init(State* s, const std::uint8_t key[32]) {
  s->r0 = le64(key) & 0x0ffffffc0fffffffull;
  s->r1 = le64(key + 8) & 0x0ffffffc0ffffffcull;
  s->pad0 = le64(key + 16);
  s->pad1 = le64(key + 24);
  s->h0 = s->h1 = s->h2 = 0;
  s->buf_used = 0;
}

// Absorbs whole 16-byte blocks, each with the 2^128 bit.
__attribute__((always_inline)) inline void blocks(State* s, const std::uint8_t* in,
                                                  std::size_t nblocks) {
  std::uint64_t h0 = s->h0, h1 = s->h1, h2 = s->h2;
  const std::uint64_t r0 = s->r0, r1 = s->r1;
  for (std::size_t i = 0; i < nblocks; i++, in += 16) {
    u128 a = u128(h0) + le64(in);
    h0 = std::uint64_t(a);
    a = u128(h1) + le64(in + 8) + std::uint64_t(a >> 64);
    h1 = std::uint64_t(a);
    h2 += 1 + std::uint64_t(a >> 64);

    const u128 d0 = u128(h0) * r0;
    u128 d1 = u128(h0) * r1 + u128(h1) * r0;
    u128 d2 = u128(h1) * r1 + u128(h2) * r0;
    const std::uint64_t d3 = h2 * r1;
    const std::uint64_t t0 = std::uint64_t(d0);
    d1 += d0 >> 64;
    const std::uint64_t t1 = std::uint64_t(d1);
    d2 += d1 >> 64;
    const std::uint64_t t2 = std::uint64_t(d2);
    const std::uint64_t t3 = d3 + std::uint64_t(d2 >> 64);

    // h = (t0, t1, t2 & 3) + q + (q >> 2) with q = (t2 & ~3, t3): adds 5 times the part at or
    // above 2^130.
    const std::uint64_t m0 = t2 & ~std::uint64_t(3), m1 = t3;
    a = u128(t0) + m0;
    h0 = std::uint64_t(a);
    a = u128(t1) + m1 + std::uint64_t(a >> 64);
    h1 = std::uint64_t(a);
    h2 = (t2 & 3) + std::uint64_t(a >> 64);
    const std::uint64_t q0 = (m0 >> 2) | (m1 << 62), q1 = m1 >> 2;
    a = u128(h0) + q0;
    h0 = std::uint64_t(a);
    a = u128(h1) + q1 + std::uint64_t(a >> 64);
    h1 = std::uint64_t(a);
    h2 += std::uint64_t(a >> 64);
  }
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
