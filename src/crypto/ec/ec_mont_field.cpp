// Small-modulus Montgomery routines (at most 9 words) and the field-element slots of the generic
// Montgomery-field curve method.
#include <cstdlib>
#include <cstring>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"
#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"
#include "crypto/ec/ec_mont.h"

namespace crypto {

namespace {

// Reason code queued by ec_mont_felem_from_bytes for both of its rejections: an input of the wrong
// length and a value not below p.
constexpr int kEcDecodeError = 128;

// A size mismatch is a programming error of the caller.
void check_small(size_t num, const MontCtx* mont) {
  // The routines below work in stack arrays of EC_MAX_WORDS words, or twice that, so num must
  // equal the modulus width and fit those arrays.
  CRYPTO_CHECK(num == static_cast<size_t>(mont->N.width) && num <= EC_MAX_WORDS);
}

size_t field_width(const EcMontGroup* group) { return static_cast<size_t>(group->field->N.width); }

}  // namespace

// Computes a * R^-1 mod N, which turns a Montgomery-form value back into a plain one. a may be up
// to twice the modulus width, as a full product is.
void bn_from_mont_small(BN_ULONG* r, size_t num_r, const BN_ULONG* a, size_t num_a,
                        const MontCtx* mont) {
  check_small(num_r, mont);
  CRYPTO_CHECK(num_a <= 2 * num_r);
  BN_ULONG tmp[EC_MAX_WORDS * 2] = {0};
  // Zero-padding to 2 * num_r words gives the in-place reduction a fixed double-width input
  // whatever num_a is. The buffer held a, so it is wiped afterwards.
  std::memcpy(tmp, a, num_a * sizeof(BN_ULONG));
  CRYPTO_CHECK(bn_from_montgomery_in_place(r, num_r, tmp, 2 * num_r, mont));
  internal::bn_cleanse(tmp, sizeof(tmp));
}

// Returns a * b * R^-1 mod N, so two Montgomery-form inputs give the Montgomery form of their
// product.
void bn_mod_mul_mont_small(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, size_t num,
                           const MontCtx* mont) {
  check_small(num, mont);
  if (num >= 2) {
    bn_mont_mul_words_dispatch(r, a, b, mont->N.d, mont->n0, num);
    return;
  }
  // One word: the plain product, then a reduction.
  BN_ULONG tmp[EC_MAX_WORDS * 2] = {0};
  // Only the same pointer for both operands selects squaring; equal values at different addresses
  // take the general product.
  if (a == b) {
    BN_ULONG scratch[2];
    bn_sqr_normal(tmp, a, static_cast<int>(num), scratch);
    internal::bn_cleanse(scratch, sizeof(scratch));
  } else {
    bn_mul_normal(tmp, a, static_cast<int>(num), b, static_cast<int>(num));
  }
  CRYPTO_CHECK(bn_from_montgomery_in_place(r, num, tmp, 2 * num, mont));
  internal::bn_cleanse(tmp, sizeof(tmp));
}

// Sliding-window exponentiation that keeps Montgomery form: a goes in and r receives a^p. val[k]
// holds a^(2k+1), and each window is an odd run of at most window bits that starts at a set bit.
void bn_mod_exp_mont_small(BN_ULONG* r, const BN_ULONG* a, size_t num, const BN_ULONG* p,
                           size_t num_p, const MontCtx* mont) {
  check_small(num, mont);
  CRYPTO_CHECK(num_p < (size_t{1} << 58));
  // Montgomery reduction needs an odd modulus.
  BN_CHECK(BN_is_odd(&mont->N));

  // The exponent is public: its leading zero words are skipped.
  while (num_p != 0 && p[num_p - 1] == 0) num_p--;
  // A zero exponent gives one, whose Montgomery form R mod N comes from reducing RR once.
  if (num_p == 0) {
    bn_from_mont_small(r, num, mont->RR.d, num, mont);  // R mod N
    return;
  }
  unsigned bits = bn_word_bits(p[num_p - 1]) + static_cast<unsigned>(num_p - 1) * 64;
  int window = bn_window_bits_for_exponent(bits);
  // val has 16 rows, room for 2^(5-1) odd powers, so the window is capped at 5 bits.
  if (window > 5) window = 5;

  BN_ULONG val[16][EC_MAX_WORDS];
  BN_ULONG d[EC_MAX_WORDS];
  std::memcpy(val[0], a, num * sizeof(BN_ULONG));
  if (window > 1) {
    // d = a^2 is the step between neighbouring odd powers, so val[i] = val[i-1] * a^2.
    bn_mod_mul_mont_small(d, val[0], val[0], num, mont);
    for (int i = 1; i < 1 << (window - 1); i++) {
      bn_mod_mul_mont_small(val[i], val[i - 1], d, num, mont);
    }
  }
  auto bit_set = [&](int i) { return (p[i / 64] >> (i % 64)) & 1; };
  // r holds nothing until the first window is applied. The top bit of the trimmed exponent is set,
  // so the first pass always writes r.
  bool r_is_one = true;
  int wstart = static_cast<int>(bits) - 1;
  for (;;) {
    if (!bit_set(wstart)) {
      if (!r_is_one) bn_mod_mul_mont_small(r, r, r, num, mont);
      if (wstart == 0) break;
      wstart--;
      continue;
    }
    // Example with window 3 and p = 11 (binary 1011): at wstart 3 the scan finds bit 1 set, giving
    // wvalue 5 and wsize 2, so r = val[2] = a^5. wstart drops to 0, where wvalue 1 squares r once
    // and multiplies by val[0], giving a^11.
    int wvalue = 1;
    int wsize = 0;
    for (int i = 1; i < window && i <= wstart; i++) {
      if (bit_set(wstart - i)) {
        wvalue <<= (i - wsize);
        wvalue |= 1;
        wsize = i;
      }
    }
    // The wsize + 1 squarings shift r left by the window width before the odd window value is
    // multiplied in.
    if (!r_is_one) {
      for (int i = 0; i < wsize + 1; i++) bn_mod_mul_mont_small(r, r, r, num, mont);
    }
    if (r_is_one) {
      std::memcpy(r, val[wvalue >> 1], num * sizeof(BN_ULONG));
    } else {
      bn_mod_mul_mont_small(r, r, val[wvalue >> 1], num, mont);
    }
    r_is_one = false;
    if (wstart == wsize) break;
    wstart -= wsize + 1;
  }
  internal::bn_cleanse(val, sizeof(val));
  internal::bn_cleanse(d, sizeof(d));
}

// Fermat inversion: for a prime modulus, a^(N-2) mod N is a^-1. The exponentiation keeps
// Montgomery form, so r is the inverse in Montgomery form.
void bn_mod_inverse_prime_small(BN_ULONG* r, const BN_ULONG* a, size_t num, const MontCtx* mont) {
  check_small(num, mont);
  // N - 2 with the borrow carried up.
  BN_ULONG p_minus_two[EC_MAX_WORDS + 1];
  std::memcpy(p_minus_two, mont->N.d, num * sizeof(BN_ULONG));
  // Subtracts 2 from the lowest word and carries a borrow of 1 upward. For example, a low word of
  // 1 wraps to all-ones and borrows from the next word.
  BN_ULONG borrow = 2;
  for (size_t i = 0; i < num; i++) {
    BN_ULONG w = p_minus_two[i];
    p_minus_two[i] = w - borrow;
    borrow = w < borrow ? 1 : 0;
  }
  bn_mod_exp_mont_small(r, a, num, p_minus_two, num, mont);
}

// ---- Field elements --------------------------------------------------------------------------

void ec_felem_add(const EcMontGroup* group, EcFelem* r, const EcFelem* a, const EcFelem* b) {
  size_t w = field_width(group);
  BN_ULONG tmp[EC_MAX_WORDS];
  // Inputs must be below p. The carry out of the top word goes with p to bn_reduce_once_in_place,
  // which produces the final result.
  BN_ULONG carry = bn_add_words(r->words, a->words, b->words, w);
  bn_reduce_once_in_place(r->words, carry, group->field->N.d, tmp, w);
}

void ec_felem_sub(const EcMontGroup* group, EcFelem* r, const EcFelem* a, const EcFelem* b) {
  size_t w = field_width(group);
  BN_ULONG tmp[EC_MAX_WORDS];
  // Example with p = 7: 2 - 5 wraps with borrow 1, tmp = wrapped + 7 = 4, and the mask 0 - borrow
  // (all ones) picks tmp. With no borrow the mask is zero and the difference stays. Both
  // candidates are computed every time.
  BN_ULONG borrow = bn_sub_words(r->words, a->words, b->words, w);
  bn_add_words(tmp, r->words, group->field->N.d, w);
  bn_select_words(r->words, 0 - borrow, tmp, r->words, w);
}

BN_ULONG ec_felem_non_zero_mask(const EcMontGroup* group, const EcFelem* a) {
  size_t w = field_width(group);
  BN_ULONG mask = 0;
  // ORing every word lets one test decide zero without branching on any single word.
  for (size_t i = 0; i < w; i++) mask |= a->words[i];
  return ct_is_nonzero_w(mask);
}

void ec_felem_neg(const EcMontGroup* group, EcFelem* r, const EcFelem* a) {
  size_t w = field_width(group);
  // -0 must stay 0 rather than become p, so the result of p - a is masked to zero when a is zero.
  BN_ULONG mask = ec_felem_non_zero_mask(group, a);
  BN_ULONG borrow = bn_sub_words(r->words, group->field->N.d, a->words, w);
  // Because a is below p, p - a never borrows.
  BN_CHECK_CT(borrow == 0);
  for (size_t i = 0; i < w; i++) r->words[i] &= mask;
}

int ec_mont_comb_stride(const EcMontGroup* group) {
  // The rounded-up fifth of the field's bit length, which is the spacing of the five comb teeth. A
  // 256-bit p gives (256 + 4) / 5 = 52.
  return (static_cast<int>(BN_num_bits(&group->field->N)) + 4) / 5;
}

void ec_mont_felem_mul(const EcMontGroup* group, EcFelem* r, const EcFelem* a, const EcFelem* b) {
  bn_mod_mul_mont_small(r->words, a->words, b->words, field_width(group), group->field);
}

void ec_mont_felem_sqr(const EcMontGroup* group, EcFelem* r, const EcFelem* a) {
  bn_mod_mul_mont_small(r->words, a->words, a->words, field_width(group), group->field);
}

void ec_mont_felem_exp(const EcMontGroup* group, EcFelem* r, const EcFelem* a, const BN_ULONG* exp,
                       size_t num_exp) {
  bn_mod_exp_mont_small(r->words, a->words, field_width(group), exp, num_exp, group->field);
}

int ec_mont_felem_from_bytes(const EcMontGroup* group, EcFelem* r, const uint8_t* in, size_t len) {
  const BigNum* p = &group->field->N;
  size_t w = field_width(group);
  // The input must be exactly the byte length of p; shorter input and extra padding are both
  // rejected.
  if (len != BN_num_bytes(p)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, kEcDecodeError);
    return 0;
  }
  bn_be_bytes_to_words(r->words, w, in, len);
  // A value not below p is rejected rather than reduced, so each field element has only one
  // accepted encoding.
  if (bn_cmp_words_ct(r->words, w, p->d, w) >= 0) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, kEcDecodeError);
    return 0;
  }
  // Montgomery multiplication by RR (R^2) yields x * R mod p, the Montgomery form.
  bn_mod_mul_mont_small(r->words, r->words, group->field->RR.d, w, group->field);
  return 1;
}

void ec_mont_felem_to_bytes(const EcMontGroup* group, uint8_t* out, size_t* out_len,
                            const EcFelem* in) {
  size_t w = field_width(group);
  EcFelem tmp;
  // Leaves Montgomery form before encoding. out must hold BN_num_bytes(p) bytes, written
  // big-endian and padded.
  bn_from_mont_small(tmp.words, w, in->words, w, group->field);
  size_t len = BN_num_bytes(&group->field->N);
  bn_words_to_be_bytes(out, len, tmp.words, w);
  *out_len = len;
  internal::bn_cleanse(&tmp, sizeof(tmp));
}

void ec_mont_felem_reduce(const EcMontGroup* group, EcFelem* r, const BN_ULONG* words, size_t num) {
  // words * R^-1, then two multiplications by R^2: words * R mod p.
  size_t w = field_width(group);
  // num may be up to twice the field width, as bn_from_mont_small checks.
  bn_from_mont_small(r->words, w, words, num, group->field);
  bn_mod_mul_mont_small(r->words, r->words, group->field->RR.d, w, group->field);
  bn_mod_mul_mont_small(r->words, r->words, group->field->RR.d, w, group->field);
}

}  // namespace crypto
