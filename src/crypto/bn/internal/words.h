#pragma once
// Word-array primitives: little-endian arrays of 64-bit words with the length passed separately.
// None of them allocates or fails; carries and borrows are returned as 0 or 1 and masks are all
// zeros or all ones. No branch or address depends on a word value. Outputs may alias inputs.

#include <cstddef>
#include <cstdint>

#include "crypto/bn/bignum.h"

namespace crypto {

BN_ULONG bn_add_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, size_t n);
BN_ULONG bn_sub_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, size_t n);
void bn_select_words(BN_ULONG* r, BN_ULONG mask, const BN_ULONG* a, const BN_ULONG* b, size_t n);
BN_ULONG bn_sub_part_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int cl, int dl);
BN_ULONG bn_abs_sub_part_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int cl, int dl,
                               BN_ULONG* tmp);
BN_ULONG bn_mul_words(BN_ULONG* r, const BN_ULONG* a, size_t n, BN_ULONG w);
BN_ULONG bn_mul_add_words(BN_ULONG* r, const BN_ULONG* a, size_t n, BN_ULONG w);
void bn_rshift_words(BN_ULONG* r, const BN_ULONG* a, unsigned n, size_t num);
void bn_rshift1_words(BN_ULONG* r, const BN_ULONG* a, size_t num);

// Word-array reductions (modular helpers used by Montgomery code).
BN_ULONG bn_reduce_once(BN_ULONG* r, const BN_ULONG* a, BN_ULONG carry, const BN_ULONG* m,
                        size_t num);
BN_ULONG bn_reduce_once_in_place(BN_ULONG* r, BN_ULONG carry, const BN_ULONG* m, BN_ULONG* tmp,
                                 size_t num);

// Products of word arrays.
void bn_mul_normal(BN_ULONG* r, const BN_ULONG* a, int na, const BN_ULONG* b, int nb);
void bn_mul_recursive(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int s, int dna, int dnb,
                      BN_ULONG* t);
void bn_mul_part_recursive(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int n, int tna,
                           int tnb, BN_ULONG* t);
void bn_mul_comba4(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b);
void bn_mul_comba8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b);
void bn_sqr_normal(BN_ULONG* r, const BN_ULONG* a, int n, BN_ULONG* tmp);
void bn_sqr_recursive(BN_ULONG* r, const BN_ULONG* a, int s, BN_ULONG* t);
void bn_sqr_comba4(BN_ULONG* r, const BN_ULONG* a);
void bn_sqr_comba8(BN_ULONG* r, const BN_ULONG* a);

// Constant-time helpers on single words.
inline BN_ULONG ct_is_zero_w(BN_ULONG x) {
  // All ones when x == 0.
  return static_cast<BN_ULONG>(static_cast<int64_t>(~x & (x - 1)) >> 63);
}
inline BN_ULONG ct_is_nonzero_w(BN_ULONG x) { return ~ct_is_zero_w(x); }
inline BN_ULONG ct_eq_w(BN_ULONG a, BN_ULONG b) { return ct_is_zero_w(a ^ b); }
inline BN_ULONG ct_lt_w(BN_ULONG a, BN_ULONG b) {
  // All ones when a < b (unsigned).
  return static_cast<BN_ULONG>(static_cast<int64_t>(a ^ ((a ^ b) | ((a - b) ^ a))) >> 63);
}
inline BN_ULONG ct_select_w(BN_ULONG mask, BN_ULONG a, BN_ULONG b) {
  return (a & mask) | (b & ~mask);
}
// Hides a value from the optimiser so that masks stay masks.
inline BN_ULONG value_barrier_w(BN_ULONG v) {
  __asm__("" : "+r"(v) : :);
  return v;
}

}  // namespace crypto
