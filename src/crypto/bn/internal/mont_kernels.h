#pragma once
// Word-array Montgomery kernels and the fixed-window (5-bit) table routines. MM(a, b) =
// a*b*2^(-64*num) mod n for an odd n of num words; k0 points at -n^-1 mod 2^64. Inputs may be
// almost reduced (below 2^(64*num)); results are below 2^(64*num) and congruent to MM(a, b), and
// fully reduced when both inputs are below n. No branch or address depends on operand values or
// on the table index. All kernels return 1.
//
// The power table holds 32 entries of num words interleaved by word: word j of entry k is at
// index 32*j + k.

#include <cstddef>

#include "crypto/bn/bignum.h"

namespace crypto {

inline constexpr size_t kMontMaxWords = 1024;

// Portable (x86-64 baseline).
int bn_mont_mul_words(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                      const BN_ULONG* k0, size_t num);
int bn_mont_mul_words_4x(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                         const BN_ULONG* k0, size_t num);
// BMI2 (MULX) and ADX (ADCX/ADOX).
int bn_mont_mul_words_4x_mulx(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp,
                              const BN_ULONG* np, const BN_ULONG* k0, size_t num);
// use_mulx selects the BMI2/ADX squaring core.
int bn_mont_sqr_words_8x(BN_ULONG* rp, const BN_ULONG* ap, int use_mulx, const BN_ULONG* np,
                         const BN_ULONG* k0, size_t num);

void bn_power_table_store(const BN_ULONG* in, size_t num, BN_ULONG* table, size_t power);
void bn_power_table_load_ct(BN_ULONG* out, size_t num, const BN_ULONG* table, size_t power);
int bn_mont_mul_table_entry(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table,
                            const BN_ULONG* np, const BN_ULONG* k0, size_t num, size_t power);
int bn_mont_sqr5_mul_table_entry(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table,
                                 const BN_ULONG* np, const BN_ULONG* k0, size_t num, size_t power);

namespace internal {
// Square of num words (a multiple of 8) into 2*num + 1 words (the top one zero) with the
// MULX/ADX core (BMI2 and ADX required).
void bn_sqr_words_mulx(BN_ULONG* r, const BN_ULONG* a, size_t num);
// Montgomery reduction of 2*num + 1 words t (t[2 num] zero on entry) into rp, eight words per
// step, num a multiple of 8. The last step is the full reduction, which wipes t, or with `almost`
// the subtraction of n masked by the top carry, which leaves t to the caller to wipe.
void bn_mont_reduce_words_mulx(BN_ULONG* rp, BN_ULONG* t, const BN_ULONG* np, BN_ULONG k0,
                               size_t num, bool almost);
// Five squarings with the MULX 8-way core, each followed by the subtraction of n masked by its
// top carry (rp = ap^(2^5) in Montgomery form, almost reduced); t holds 2*num + 1 words and is
// left to the caller to wipe.
void bn_mont_sqr5_words_mulx(BN_ULONG* rp, const BN_ULONG* ap, BN_ULONG* t, const BN_ULONG* np,
                             BN_ULONG k0, size_t num);
// rp = MM(ap, table entry `power`) in the MULX 4-way form (num a multiple of 8), almost reduced.
void bn_mont_mul_table_entry_mulx(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table,
                                  const BN_ULONG* np, BN_ULONG k0, size_t num, size_t power);
// The portable 8-way core: square into 2*num words, reduce (t changed) as above.
void bn_sqr_words_portable(BN_ULONG* r, const BN_ULONG* a, size_t num);
void bn_mont_reduce_words_portable(BN_ULONG* rp, BN_ULONG* t, const BN_ULONG* np, BN_ULONG k0,
                                   size_t num, bool almost);
}  // namespace internal

}  // namespace crypto
