// Portable word-array Montgomery kernels and the fixed-window table routines.
#include "crypto/bn/internal/mont_kernels.h"

#include <emmintrin.h>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/mont_rows.h"
#include "crypto/bn/internal/words.h"

namespace crypto {

using u128 = unsigned __int128;

namespace {

// t[0..len) += a[0..len) * b; returns the word to add at t[len]. The row form the kernels'
// templates take, over the word primitive (base x86-64 MUL, no branch or address on values).
inline BN_ULONG mulq_row(BN_ULONG* t, const BN_ULONG* a, BN_ULONG b, size_t len) {
  // The returned word is the carry out of the row, so callers add it at t[len] themselves; the row
  // itself never touches t[len].
  return bn_mul_add_words(t, a, len, b);
}

// Instantiates the shared row template with the MUL row; buf is caller-owned scratch that the
// callers below size for the largest modulus and wipe afterwards.
void mont_mul_rows(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                   BN_ULONG n0, size_t num, BN_ULONG* buf) {
  internal::mont_mul_rows<mulq_row>(rp, ap, bp, np, n0, num, buf);
}

}  // namespace

int bn_mont_mul_words(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                      const BN_ULONG* k0, size_t num) {
  // Sized for kMontMaxWords, but only the first 2 num + 2 words are wiped after use, since they
  // hold words derived from the operands.
  BN_ULONG buf[2 * kMontMaxWords + 2];
  mont_mul_rows(rp, ap, bp, np, k0[0], num, buf);
  internal::bn_cleanse(buf, (2 * num + 2) * sizeof(BN_ULONG));
  return 1;
}

int bn_mont_mul_words_4x(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                         const BN_ULONG* k0, size_t num) {
  // Same computation as bn_mont_mul_words; only the scratch buffer is 64-byte aligned.
  alignas(64) BN_ULONG buf[2 * kMontMaxWords + 2];
  mont_mul_rows(rp, ap, bp, np, k0[0], num, buf);
  internal::bn_cleanse(buf, (2 * num + 2) * sizeof(BN_ULONG));
  return 1;
}

namespace internal {

void bn_mont_reduce_words_portable(BN_ULONG* rp, BN_ULONG* t, const BN_ULONG* np, BN_ULONG k0,
                                   size_t num, bool almost) {
  BN_ULONG carry = 0;
  // Row i uses m = t[i] * k0 and adds m * n at t + i. The row's carry word and the running carry
  // go into t[i + num], so after num rows the result sits in t[num..2 num) with one carry bit
  // above it.
  for (size_t i = 0; i < num; i++) {
    BN_ULONG v = mulq_row(t + i, np, t[i] * k0, num);
    // v, t[i + num] and a carry of at most 1 sum below 2^65, so the new carry is 0 or 1.
    u128 s = static_cast<u128>(v) + t[i + num] + carry;
    t[i + num] = static_cast<BN_ULONG>(s);
    carry = static_cast<BN_ULONG>(s >> 64);
  }
  if (almost) {
    // 0 - carry turns the carry bit into a mask of 0 or all ones for the masked subtraction of n.
    mont_almost_reduce(rp, t + num, 0 - carry, np, num);
  } else {
    mont_final_subtract(rp, t + num, carry, np, num);
  }
}

void bn_sqr_words_portable(BN_ULONG* r, const BN_ULONG* a, size_t num) {
  size_t max = 2 * num;
  for (size_t i = 0; i < max; i++) r[i] = 0;
  for (size_t i = 0; i + 1 < num; i++) {
    // Row i puts a[i] times the words above it at r[2i + 1]. Its carry lands on the word just past
    // the row: 2i + 1 + (num - i - 1) = num + i, e.g. num = 4, i = 1 gives r[5].
    r[num + i] = mulq_row(&r[2 * i + 1], &a[i + 1], a[i], num - i - 1);
  }
  BN_ULONG top = 0, carry = 0;
  for (size_t i = 0; i < num; i++) {
    u128 sq = static_cast<u128>(a[i]) * a[i];
    BN_ULONG r0 = r[2 * i], r1 = r[2 * i + 1];
    // Doubling is a one-bit left shift across the word pair; top carries the bit shifted out of r1
    // into the next pair's low word.
    BN_ULONG d0 = (r0 << 1) | top;
    BN_ULONG d1 = (r1 << 1) | (r0 >> 63);
    top = r1 >> 63;
    // Adds the low half of a[i]^2; d0 plus that half plus a carry of at most 1 stays below 2^65.
    u128 s = static_cast<u128>(d0) + static_cast<BN_ULONG>(sq) + carry;
    r[2 * i] = static_cast<BN_ULONG>(s);
    s = static_cast<u128>(d1) + static_cast<BN_ULONG>(sq >> 64) + static_cast<BN_ULONG>(s >> 64);
    r[2 * i + 1] = static_cast<BN_ULONG>(s);
    carry = static_cast<BN_ULONG>(s >> 64);
  }
}

}  // namespace internal

int bn_mont_sqr_words_8x(BN_ULONG* rp, const BN_ULONG* ap, int use_mulx, const BN_ULONG* np,
                         const BN_ULONG* k0, size_t num) {
  alignas(128) BN_ULONG buf[2 * kMontMaxWords + 8 + internal::kMontApartWords];
  BN_ULONG* t = internal::mont_place_apart(buf, ap);
  // The two paths differ in who wipes t: on the MULX path the reduction does it, on the portable
  // path the explicit cleanse below does.
  if (use_mulx) {
    // The reduction's last step wipes the temporary.
    internal::bn_sqr_words_mulx(t, ap, num);
    internal::bn_mont_reduce_words_mulx(rp, t, np, k0[0], num, false);
  } else {
    internal::bn_sqr_words_portable(t, ap, num);
    internal::bn_mont_reduce_words_portable(rp, t, np, k0[0], num, false);
    internal::bn_cleanse(t, (2 * num + 1) * sizeof(BN_ULONG));
  }
  return 1;
}

void bn_power_table_store(const BN_ULONG* in, size_t num, BN_ULONG* table, size_t power) {
  // Word j of every entry shares row j, 32 entries per row, so one row is 256 bytes and each
  // entry's words are 32 words apart.
  for (size_t j = 0; j < num; j++) table[32 * j + power] = in[j];
}

void bn_power_table_load_ct(BN_ULONG* out, size_t num, const BN_ULONG* table, size_t power) {
  __m128i masks[16];
  // Every entry of each row is read; power only shapes the masks, never an address.
  internal::bn_power_table_masks(masks, power);
  for (size_t j = 0; j < num; j++) out[j] = internal::bn_power_table_gather(masks, table + 32 * j);
}

int bn_mont_mul_table_entry(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table,
                            const BN_ULONG* np, const BN_ULONG* k0, size_t num, size_t power) {
  // Word i of the entry is gathered from row i at outer pass i. The MULX form builds its own
  // masks.
  const bool mulx =
      (internal::bn_cap_word2() & internal::kCapBmi1Bmi2Adx) == internal::kCapBmi1Bmi2Adx;
  // The MULX table form is taken only for num a multiple of 8 with all of BMI1, BMI2 and ADX
  // reported.
  if (num % 8 == 0 && mulx) {
    internal::bn_mont_mul_table_entry_mulx(rp, ap, table, np, k0[0], num, power);
    return 1;
  }
  __m128i masks[16];
  internal::bn_power_table_masks(masks, power);
  if (num % 8 != 0) {
    BN_ULONG buf[2 * kMontMaxWords + 2];
    internal::mont_mul_rows_table<mulq_row, false>(rp, ap, table, masks, np, k0[0], num, buf);
    internal::bn_cleanse(buf, (2 * num + 2) * sizeof(BN_ULONG));
  } else {
    alignas(64) BN_ULONG buf[2 * kMontMaxWords + 2];
    // The true template argument goes with num a multiple of 8 and the 64-byte aligned buffer.
    internal::mont_mul_rows_table<mulq_row, true>(rp, ap, table, masks, np, k0[0], num, buf);
    internal::bn_cleanse(buf, (2 * num + 2) * sizeof(BN_ULONG));
  }
  return 1;
}

int bn_mont_sqr5_mul_table_entry(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table,
                                 const BN_ULONG* np, const BN_ULONG* k0, size_t num, size_t power) {
  const uint32_t caps = internal::bn_cap_word2();
  const bool mulx = (caps & internal::kCapBmi1Bmi2Adx) == internal::kCapBmi1Bmi2Adx;
  // Five squarings with the 8-way core, each followed by the subtraction of n masked by its top
  // carry, then the 4-way gather multiplication.
  alignas(128) BN_ULONG buf[2 * kMontMaxWords + 8 + internal::kMontApartWords];
  BN_ULONG* t = internal::mont_place_apart(buf, rp);
  if (mulx) {
    internal::bn_mont_sqr5_words_mulx(rp, ap, t, np, k0[0], num);
  } else {
    const BN_ULONG* in = ap;
    // The first squaring reads ap and later ones read rp, so each almost-reduced result feeds the
    // next squaring in place.
    for (int i = 0; i < 5; i++) {
      internal::bn_sqr_words_portable(t, in, num);
      internal::bn_mont_reduce_words_portable(rp, t, np, k0[0], num, true);
      in = rp;
    }
  }
  // One wipe after all five squarings covers both paths, since neither clears t in almost mode.
  internal::bn_cleanse(t, (2 * num + 1) * sizeof(BN_ULONG));
  // The gather multiplication takes rp as both input and output.
  return bn_mont_mul_table_entry(rp, rp, table, np, k0, num, power);
}

}  // namespace crypto
