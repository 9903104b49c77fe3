#pragma once

// Carry-less GHASH arithmetic shared by the CLMUL, AVX and stitched routines. Values live in the
// byte-reversed domain (the 16 GHASH bytes loaded reversed, so integer byte k is GHASH byte
// 15 - k), where GHASH multiplication by H is the POLYVAL product with H times x; the tables hold
// the powers of H already multiplied by x ("twisted").

#include <immintrin.h>

#include "crypto/core/isa.h"

namespace crypto::clmul {

CRYPTO_TARGET("ssse3") inline __m128i bswap128(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

// Unreduced 256-bit accumulator (lo, mid, hi of the schoolbook product).
struct Acc {
  __m128i lo, mid, hi;
};

CRYPTO_TARGET("pclmul,ssse3") inline void acc_first(Acc* a, __m128i x, __m128i h) {
  a->lo = _mm_clmulepi64_si128(x, h, 0x00);
  a->hi = _mm_clmulepi64_si128(x, h, 0x11);
  a->mid = _mm_xor_si128(_mm_clmulepi64_si128(x, h, 0x01), _mm_clmulepi64_si128(x, h, 0x10));
}

CRYPTO_TARGET("pclmul,ssse3") inline void acc_add(Acc* a, __m128i x, __m128i h) {
  a->lo = _mm_xor_si128(a->lo, _mm_clmulepi64_si128(x, h, 0x00));
  a->hi = _mm_xor_si128(a->hi, _mm_clmulepi64_si128(x, h, 0x11));
  a->mid = _mm_xor_si128(
      a->mid, _mm_xor_si128(_mm_clmulepi64_si128(x, h, 0x01), _mm_clmulepi64_si128(x, h, 0x10)));
}

// Montgomery-style reduction of the 256-bit product by x^128 modulo the POLYVAL polynomial.
CRYPTO_TARGET("pclmul,ssse3") inline __m128i reduce(const Acc& a) {
  __m128i lo = _mm_xor_si128(a.lo, _mm_slli_si128(a.mid, 8));
  __m128i hi = _mm_xor_si128(a.hi, _mm_srli_si128(a.mid, 8));
  const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xC200000000000000ull), 1);
  __m128i t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_shuffle_epi32(lo, 78);
  lo = _mm_xor_si128(lo, t);
  t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_shuffle_epi32(lo, 78);
  lo = _mm_xor_si128(lo, t);
  return _mm_xor_si128(hi, lo);
}

CRYPTO_TARGET("pclmul,ssse3") inline __m128i mul(__m128i x, __m128i h) {
  Acc a;
  acc_first(&a, x, h);
  return reduce(a);
}

// Karatsuba form: three products per block. The tables keep each power's half-sum (low 64 bits
// XOR high 64 bits) beside it, two powers' half-sums to an entry; `high` picks the entry's upper
// one. The middle product collects (x.lo ^ x.hi)(h.lo ^ h.hi), which karatsuba_reduce turns into
// the cross terms once per reduction, however many blocks were summed.
CRYPTO_TARGET("pclmul,ssse3") inline __m128i half_sum(__m128i x) {
  return _mm_xor_si128(x, _mm_shuffle_epi32(x, 78));
}

CRYPTO_TARGET("pclmul,ssse3") inline __m128i mid_product(__m128i x, __m128i hs, bool high) {
  const __m128i xs = half_sum(x);
  return high ? _mm_clmulepi64_si128(xs, hs, 0x10) : _mm_clmulepi64_si128(xs, hs, 0x00);
}

CRYPTO_TARGET("pclmul,ssse3")
inline void kacc_first(Acc* a, __m128i x, __m128i h, __m128i hs, bool high) {
  a->lo = _mm_clmulepi64_si128(x, h, 0x00);
  a->hi = _mm_clmulepi64_si128(x, h, 0x11);
  a->mid = mid_product(x, hs, high);
}

CRYPTO_TARGET("pclmul,ssse3")
inline void kacc_add(Acc* a, __m128i x, __m128i h, __m128i hs, bool high) {
  a->lo = _mm_xor_si128(a->lo, _mm_clmulepi64_si128(x, h, 0x00));
  a->hi = _mm_xor_si128(a->hi, _mm_clmulepi64_si128(x, h, 0x11));
  a->mid = _mm_xor_si128(a->mid, mid_product(x, hs, high));
}

CRYPTO_TARGET("pclmul,ssse3") inline __m128i karatsuba_reduce(Acc a) {
  a.mid = _mm_xor_si128(a.mid, _mm_xor_si128(a.lo, a.hi));
  return reduce(a);
}

// Where power n (from 1) of the table and its half-sum live: three entries per pair of powers.
inline constexpr int power_entry(int n) { return 3 * ((n - 1) / 2) + (n - 1) % 2; }
inline constexpr int half_sum_entry(int n) { return 3 * ((n - 1) / 2) + 2; }
inline constexpr bool half_sum_high(int n) { return (n - 1) % 2 == 1; }

// Adds block x times power n of table t to the accumulator (first: starts it).
CRYPTO_TARGET("pclmul,ssse3")
inline void kacc_power(Acc* a, __m128i x, const __m128i* t, int n, bool first) {
  const __m128i h = _mm_loadu_si128(t + power_entry(n));
  const __m128i hs = _mm_loadu_si128(t + half_sum_entry(n));
  if (first)
    kacc_first(a, x, h, hs, half_sum_high(n));
  else
    kacc_add(a, x, h, hs, half_sum_high(n));
}

// Multiplication by x with reduction (the "twist").
CRYPTO_TARGET("pclmul,ssse3") inline __m128i twist(__m128i v) {
  // carry of each 64-bit half
  __m128i carries = _mm_srli_epi64(v, 63);
  __m128i shifted = _mm_or_si128(_mm_slli_epi64(v, 1), _mm_slli_si128(carries, 8));
  // top bit of the whole value -> XOR 0xC2..01
  __m128i top = _mm_shuffle_epi32(carries, 0xEE);  // broadcast the high qword's carry
  top = _mm_sub_epi64(_mm_setzero_si128(), top);   // all ones when set
  const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xC200000000000000ull), 1);
  return _mm_xor_si128(shifted, _mm_and_si128(top, poly));
}

}  // namespace crypto::clmul
