#pragma once
// Row-level pieces shared by the portable and the MULX/ADX Montgomery kernels. A row primitive
// `Row(t, a, b, len)` adds a[0..len) * b into t[0..len) and returns the word to add at t[len];
// each kernel file supplies its own (base MUL or MULX/ADCX/ADOX). Only the kernel files include
// this header. No branch or address depends on operand values.

#include <emmintrin.h>
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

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

// Stack temporaries sit in a buffer 4 KiB (kMontApartWords) longer than they need, at the
// position that starts them half a page, modulo 4,096 bytes, away from `other`: loads from one
// then never meet stores to the other at the same offset within a page, which the processor would
// treat as a possible dependency (4 KiB aliasing). Addresses are public; no value is involved.
inline constexpr size_t kMontApartWords = 512;
inline BN_ULONG* mont_place_apart(BN_ULONG* buf, const void* other) {
  uintptr_t d = (reinterpret_cast<uintptr_t>(buf) - reinterpret_cast<uintptr_t>(other)) & 4095;
  uintptr_t shift = ((2048 - d) & 4095) & ~uintptr_t{127};
  return buf + shift / sizeof(BN_ULONG);
}

// The 16 masks of the fixed-window table reads, two entries each: 32-bit lanes {0, 0, 1, 1}
// stepped by {2, 2, 2, 2} and compared with the index, so mask k is all ones over the half that
// holds entry 2k or 2k + 1 when that is `power`.
inline void bn_power_table_masks(__m128i masks[16], size_t power) {
  const __m128i index = _mm_set1_epi32(static_cast<int>(power));
  const __m128i step = _mm_set1_epi32(2);
  __m128i lanes = _mm_setr_epi32(0, 0, 1, 1);
  for (size_t k = 0; k < 16; k++) {
    masks[k] = _mm_cmpeq_epi32(lanes, index);
    lanes = _mm_add_epi32(lanes, step);
  }
}

// Word j of the chosen entry from its 256-byte row: every 16-byte piece of the row is read and
// ANDed with its mask, the pieces ORed together and the two 64-bit halves folded.
inline BN_ULONG bn_power_table_gather(const __m128i masks[16], const BN_ULONG* row_words) {
  const __m128i* row = reinterpret_cast<const __m128i*>(row_words);
  __m128i acc0 = _mm_and_si128(_mm_loadu_si128(row), masks[0]);
  __m128i acc1 = _mm_and_si128(_mm_loadu_si128(row + 1), masks[1]);
#pragma GCC unroll 16
  for (size_t k = 2; k < 16; k += 2) {
    acc0 = _mm_or_si128(acc0, _mm_and_si128(_mm_loadu_si128(row + k), masks[k]));
    acc1 = _mm_or_si128(acc1, _mm_and_si128(_mm_loadu_si128(row + k + 1), masks[k + 1]));
  }
  acc0 = _mm_or_si128(acc0, acc1);
  acc0 = _mm_or_si128(acc0, _mm_unpackhi_epi64(acc0, acc0));
  return static_cast<BN_ULONG>(_mm_cvtsi128_si64(acc0));
}

// Almost reduction of the 4-way table forms: rp = t + ((2^(64 num) - n) AND mask) mod 2^(64 num),
// the complement of n being its low word negated and its other words complemented, four words
// per step. The mask is chosen by the caller.
inline void mont_almost_reduce(BN_ULONG* rp, const BN_ULONG* t, BN_ULONG mask, const BN_ULONG* np,
                               size_t num) {
  unsigned char carry = 0;
  for (size_t j = 0; j < num; j += 4) {
    unsigned long long r0, r1, r2, r3;
    BN_ULONG c0 = (j == 0 ? 0 - np[0] : ~np[j]) & mask;
    carry = _addcarry_u64(carry, t[j], c0, &r0);
    carry = _addcarry_u64(carry, t[j + 1], ~np[j + 1] & mask, &r1);
    carry = _addcarry_u64(carry, t[j + 2], ~np[j + 2] & mask, &r2);
    carry = _addcarry_u64(carry, t[j + 3], ~np[j + 3] & mask, &r3);
    rp[j] = r0;
    rp[j + 1] = r1;
    rp[j + 2] = r2;
    rp[j + 3] = r3;
  }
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

// The mask of the 4-way forms' almost reduction: all ones when the last pass carried out of the
// top word or the result's top word is above n's.
inline BN_ULONG mont_almost_mask(BN_ULONG carry, BN_ULONG top, BN_ULONG n_top) {
  unsigned long long unused;
  BN_ULONG above = _subborrow_u64(0, n_top, top, &unused);
  return (0 - carry) | (0 - above);
}

// mont_mul_rows with b taken from a power table: word i of the chosen entry is gathered from row
// i at outer pass i. The one-word form ends with the full reduction, the 4-way form (Almost) with
// the almost reduction.
template <auto Row, bool Almost>
__attribute__((always_inline)) inline void mont_mul_rows_table(BN_ULONG* rp, const BN_ULONG* ap,
                                                               const BN_ULONG* table,
                                                               const __m128i masks[16],
                                                               const BN_ULONG* np, BN_ULONG n0,
                                                               size_t num, BN_ULONG* buf) {
  for (size_t j = 0; j < 2 * num + 2; j++) buf[j] = 0;
  for (size_t i = 0; i < num; i++) {
    BN_ULONG* t = buf + i;
    mont_add_carry_word(t + num, Row(t, ap, bn_power_table_gather(masks, table + 32 * i), num));
    BN_ULONG m = t[0] * n0;
    mont_add_carry_word(t + num, Row(t, np, m, num));
  }
  if constexpr (Almost) {
    BN_ULONG* t = buf + num;
    mont_almost_reduce(rp, t, mont_almost_mask(t[num], t[num - 1], np[num - 1]), np, num);
  } else {
    mont_final_subtract(rp, buf + num, buf[2 * num], np, num);
  }
}

}  // namespace crypto::internal
