// Portable word-array Montgomery kernels and the fixed-window table routines.
#include "crypto/bn/internal/mont_kernels.h"

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"

namespace crypto {

using u128 = unsigned __int128;

namespace {

// Word-serial Montgomery multiplication (one word of bp per outer pass) followed by the masked
// final subtraction. t holds num + 2 words.
template <int kUnroll>
inline void mont_mul_cios(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                          BN_ULONG k0, size_t num, BN_ULONG* t) {
  for (size_t j = 0; j < num + 2; j++) t[j] = 0;
  for (size_t i = 0; i < num; i++) {
    BN_ULONG bi = bp[i];
    BN_ULONG c = 0;
#pragma GCC unroll 4
    for (size_t j = 0; j < num; j++) {
      u128 s = static_cast<u128>(ap[j]) * bi + t[j] + c;
      t[j] = static_cast<BN_ULONG>(s);
      c = static_cast<BN_ULONG>(s >> 64);
    }
    u128 s = static_cast<u128>(t[num]) + c;
    t[num] = static_cast<BN_ULONG>(s);
    t[num + 1] = static_cast<BN_ULONG>(s >> 64);
    BN_ULONG m = t[0] * k0;
    s = static_cast<u128>(np[0]) * m + t[0];
    c = static_cast<BN_ULONG>(s >> 64);
#pragma GCC unroll 4
    for (size_t j = 1; j < num; j++) {
      s = static_cast<u128>(np[j]) * m + t[j] + c;
      t[j - 1] = static_cast<BN_ULONG>(s);
      c = static_cast<BN_ULONG>(s >> 64);
    }
    s = static_cast<u128>(t[num]) + c;
    t[num - 1] = static_cast<BN_ULONG>(s);
    t[num] = t[num + 1] + static_cast<BN_ULONG>(s >> 64);
  }
  // t < 2^(64*num) + n: subtract n once under a mask.
  BN_ULONG borrow = bn_sub_words(rp, t, np, num);
  BN_ULONG mask = t[num] - borrow;  // all ones exactly when t < n
  bn_select_words(rp, mask, t, rp, num);
}

// Montgomery reduction of a 2*num-word value t (changed) into num words of rp.
inline void mont_reduce_words(BN_ULONG* rp, BN_ULONG* t, const BN_ULONG* np, BN_ULONG k0,
                              size_t num) {
  BN_ULONG carry = 0;
  for (size_t i = 0; i < num; i++) {
    BN_ULONG v = bn_mul_add_words(t + i, np, num, t[i] * k0);
    u128 s = static_cast<u128>(v) + carry + t[i + num];
    t[i + num] = static_cast<BN_ULONG>(s);
    carry = static_cast<BN_ULONG>(s >> 64);
  }
  // The value is carry * 2^(64*num) + t[num..2num) < 2^(64*num) + n.
  BN_ULONG borrow = bn_sub_words(rp, t + num, np, num);
  BN_ULONG mask = carry - borrow;
  bn_select_words(rp, mask, t + num, rp, num);
}

void sqr_words_portable(BN_ULONG* r, const BN_ULONG* a, size_t num) {
  // Cross products once, doubled, then the squares on the diagonal.
  size_t max = 2 * num;
  for (size_t i = 0; i < max; i++) r[i] = 0;
  for (size_t i = 0; i + 1 < num; i++) {
    r[num + i] = bn_mul_add_words(&r[2 * i + 1], &a[i + 1], num - i - 1, a[i]);
  }
  bn_add_words(r, r, r, max);
  BN_ULONG carry = 0;
  for (size_t i = 0; i < num; i++) {
    u128 sq = static_cast<u128>(a[i]) * a[i];
    u128 s = static_cast<u128>(r[2 * i]) + static_cast<BN_ULONG>(sq) + carry;
    r[2 * i] = static_cast<BN_ULONG>(s);
    s = static_cast<u128>(r[2 * i + 1]) + static_cast<BN_ULONG>(sq >> 64) +
        static_cast<BN_ULONG>(s >> 64);
    r[2 * i + 1] = static_cast<BN_ULONG>(s);
    carry = static_cast<BN_ULONG>(s >> 64);
  }
}

}  // namespace

int bn_mont_mul_words(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                      const BN_ULONG* k0, size_t num) {
  BN_ULONG t[kMontMaxWords + 2];
  mont_mul_cios<1>(rp, ap, bp, np, k0[0], num, t);
  internal::bn_cleanse(t, (num + 2) * sizeof(BN_ULONG));
  return 1;
}

int bn_mont_mul_words_4x(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                         const BN_ULONG* k0, size_t num) {
  alignas(64) BN_ULONG t[kMontMaxWords + 2];
  mont_mul_cios<4>(rp, ap, bp, np, k0[0], num, t);
  internal::bn_cleanse(t, (num + 2) * sizeof(BN_ULONG));
  return 1;
}

int bn_mont_sqr_words_8x(BN_ULONG* rp, const BN_ULONG* ap, int use_mulx, const BN_ULONG* np,
                         const BN_ULONG* k0, size_t num) {
  alignas(64) BN_ULONG t[2 * kMontMaxWords];
  if (use_mulx) {
    internal::bn_sqr_words_mulx(t, ap, num);
  } else {
    sqr_words_portable(t, ap, num);
  }
  mont_reduce_words(rp, t, np, k0[0], num);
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
