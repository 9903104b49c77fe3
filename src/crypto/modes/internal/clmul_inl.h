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
