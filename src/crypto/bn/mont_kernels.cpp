// Portable word-array Montgomery kernels and the fixed-window table routines.
#include "crypto/bn/internal/mont_kernels.h"

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/mont_cios.h"
#include "crypto/bn/internal/words.h"

namespace crypto {

using u128 = unsigned __int128;

namespace {}  // namespace

int bn_mont_mul_words(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                      const BN_ULONG* k0, size_t num) {
  BN_ULONG t[kMontMaxWords + 2];
  internal::mont_mul_fused(rp, ap, bp, np, k0[0], num, t);
  internal::bn_cleanse(t, (num + 2) * sizeof(BN_ULONG));
  return 1;
}

int bn_mont_mul_words_4x(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                         const BN_ULONG* k0, size_t num) {
  alignas(64) BN_ULONG t[kMontMaxWords + 2];
  internal::mont_mul_fused(rp, ap, bp, np, k0[0], num, t);
  internal::bn_cleanse(t, (num + 2) * sizeof(BN_ULONG));
  return 1;
}

int bn_mont_sqr_words_8x(BN_ULONG* rp, const BN_ULONG* ap, int use_mulx, const BN_ULONG* np,
                         const BN_ULONG* k0, size_t num) {
  alignas(64) BN_ULONG t[2 * kMontMaxWords];
  if (use_mulx) {
    internal::bn_sqr_words_mulx(t, ap, num);
    internal::bn_mont_reduce_words_mulx(rp, t, np, k0[0], num);
  } else {
    internal::sqr_words_fused(t, ap, num);
    internal::mont_reduce_fused(rp, t, np, k0[0], num);
  }
  internal::bn_cleanse(t, 2 * num * sizeof(BN_ULONG));
  return 1;
}

void bn_power_table_store(const BN_ULONG* in, size_t num, BN_ULONG* table, size_t power) {
  for (size_t j = 0; j < num; j++) table[32 * j + power] = in[j];
}

void bn_power_table_load_ct(BN_ULONG* out, size_t num, const BN_ULONG* table, size_t power) {
  BN_ULONG masks[32];
  for (size_t k = 0; k < 32; k++) masks[k] = ct_eq_w(k, power);
  for (size_t j = 0; j < num; j++) {
    const BN_ULONG* row = table + 32 * j;
    BN_ULONG acc = 0;
    for (size_t k = 0; k < 32; k++) acc |= row[k] & masks[k];
    out[j] = acc;
  }
}

int bn_mont_mul_table_entry(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table,
                            const BN_ULONG* np, const BN_ULONG* k0, size_t num, size_t power) {
  alignas(64) BN_ULONG b[kMontMaxWords];
  bn_power_table_load_ct(b, num, table, power);
  if (num % 8 != 0) {
    bn_mont_mul_words(rp, ap, b, np, k0, num);
  } else if ((internal::bn_cap_word2() & internal::kCapBmi1Bmi2Adx) == internal::kCapBmi1Bmi2Adx) {
    bn_mont_mul_words_4x_mulx(rp, ap, b, np, k0, num);
  } else {
    bn_mont_mul_words_4x(rp, ap, b, np, k0, num);
  }
  internal::bn_cleanse(b, num * sizeof(BN_ULONG));
  return 1;
}

int bn_mont_sqr5_mul_table_entry(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table,
                                 const BN_ULONG* np, const BN_ULONG* k0, size_t num, size_t power) {
  int use_mulx =
      (internal::bn_cap_word2() & internal::kCapBmi1Bmi2Adx) == internal::kCapBmi1Bmi2Adx;
  bn_mont_sqr_words_8x(rp, ap, use_mulx, np, k0, num);
  for (int i = 1; i < 5; i++) bn_mont_sqr_words_8x(rp, rp, use_mulx, np, k0, num);
  return bn_mont_mul_table_entry(rp, rp, table, np, k0, num, power);
}

}  // namespace crypto
