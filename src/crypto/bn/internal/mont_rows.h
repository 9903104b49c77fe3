#pragma once
// Row-level pieces shared by the portable and the MULX/ADX Montgomery kernels. A row primitive
// `Row(t, a, b, len)` adds a[0..len) * b into t[0..len) and returns the word to add at t[len];
// each kernel file supplies its own (base MUL or MULX/ADCX/ADOX). Only the kernel files include
// this header. No branch or address depends on operand values.

#include <emmintrin.h>
#include <immintrin.h>

#include <cstddef>

#include "crypto/bn/bignum.h"
#include "crypto/bn/internal/words.h"

namespace crypto::internal {

// Adds c into t[0] and propagates the carry into t[1] (t[1] + carry never overflows here).
inline void mont_add_carry_word(BN_ULONG* t, BN_ULONG c) {
  BN_ULONG s = t[0] + c;
  t[1] += static_cast<BN_ULONG>(s < c);
  t[0] = s;
}

// rp = t - n when t >= n, else t; t has num words plus the top word t[num].
inline void mont_final_subtract(BN_ULONG* rp, const BN_ULONG* t, BN_ULONG top, const BN_ULONG* np,
                                size_t num) {
  BN_ULONG borrow = bn_sub_words(rp, t, np, num);
  BN_ULONG mask = top - borrow;  // all ones exactly when t < n
  bn_select_words(rp, mask, t, rp, num);
}

// The final step of the 4-way and 8-way forms (num a multiple of 4): d = t - n into rp four words
// per step; mask = top - borrow (all ones exactly when t < n); then rp = t or d by the mask 32
// bytes per step while the same loop stores zeros over t and, when lo is given, over lo (the
// temporary's lower half).
inline void mont_final_select_wipe(BN_ULONG* rp, BN_ULONG* t, BN_ULONG top, const BN_ULONG* np,
                                   size_t num, BN_ULONG* lo) {
  unsigned char borrow = 0;
  for (size_t j = 0; j < num; j += 4) {
    unsigned long long d0, d1, d2, d3;
    borrow = _subborrow_u64(borrow, t[j], np[j], &d0);
    borrow = _subborrow_u64(borrow, t[j + 1], np[j + 1], &d1);
    borrow = _subborrow_u64(borrow, t[j + 2], np[j + 2], &d2);
    borrow = _subborrow_u64(borrow, t[j + 3], np[j + 3], &d3);
    rp[j] = d0;
    rp[j + 1] = d1;
    rp[j + 2] = d2;
    rp[j + 3] = d3;
  }
  const __m128i mask = _mm_set1_epi64x(static_cast<long long>(top - borrow));
  const __m128i zero = _mm_setzero_si128();
  for (size_t j = 0; j < num; j += 4) {
    auto* r = reinterpret_cast<__m128i*>(rp + j);
    auto* x = reinterpret_cast<__m128i*>(t + j);
    __m128i t0 = _mm_loadu_si128(x), t1 = _mm_loadu_si128(x + 1);
    __m128i d0 = _mm_loadu_si128(r), d1 = _mm_loadu_si128(r + 1);
    _mm_storeu_si128(r, _mm_or_si128(_mm_and_si128(mask, t0), _mm_andnot_si128(mask, d0)));
    _mm_storeu_si128(r + 1, _mm_or_si128(_mm_and_si128(mask, t1), _mm_andnot_si128(mask, d1)));
    _mm_storeu_si128(x, zero);
    _mm_storeu_si128(x + 1, zero);
    if (lo != nullptr) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lo + j), zero);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lo + j + 2), zero);
    }
  }
  // The compiler must not drop the wiping stores as dead.
  __asm__ volatile("" : : "r"(t), "r"(lo) : "memory");
}

// Word-serial Montgomery multiplication over a sliding window of 2 * num + 2 words: pass i adds
// a * b_i and then m * n into buf[i ..], whose low word becomes zero, so no words are moved.
// Forced inline so that the row primitive is inlined under the caller's instruction set.
template <auto Row>
__attribute__((always_inline)) inline void mont_mul_rows(BN_ULONG* rp, const BN_ULONG* ap,
                                                         const BN_ULONG* bp, const BN_ULONG* np,
                                                         BN_ULONG n0, size_t num, BN_ULONG* buf) {
  for (size_t j = 0; j < 2 * num + 2; j++) buf[j] = 0;
  for (size_t i = 0; i < num; i++) {
    BN_ULONG* t = buf + i;
    mont_add_carry_word(t + num, Row(t, ap, bp[i], num));
    BN_ULONG m = t[0] * n0;
    mont_add_carry_word(t + num, Row(t, np, m, num));
  }
  mont_final_subtract(rp, buf + num, buf[2 * num], np, num);
}

}  // namespace crypto::internal
