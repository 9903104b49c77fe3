// Modular exponentiation: sliding window for public exponents, fixed 5-bit window with
// constant-time table reads for secret ones, and the dual form for the two halves of a CRT
// private-key operation.
#include <cstring>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/exp_internal.h"
#include "crypto/bn/internal/mont_kernels.h"
#include "crypto/bn/internal/words.h"
#include "crypto/bn/mont.h"

namespace crypto {

// A 17-bit exponent such as 65537 gets width 1 and needs only val[0]. Above 671 bits the width is
// 6, whose 2^5 = 32 odd powers exactly fill val[32] in bn_mod_exp_mont.
int bn_window_bits_for_exponent(unsigned bits) {
  if (bits > 671) return 6;
  if (bits > 239) return 5;
  if (bits > 79) return 4;
  if (bits > 23) return 3;
  return 1;
}

namespace {

// The rules shared by both exponentiations: m odd and non-negative, and 0 <= a < m.
int check_exp_inputs(const BigNum* a, const BigNum* m) {
  if (!BN_is_odd(m)) {
    BN_PUSH(BN_R_CALLED_WITH_EVEN_MODULUS);
    return 0;
  }
  if (m->neg) {
    BN_PUSH(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (a->neg || internal::bn_declassify_int(BN_ucmp(a, m)) >= 0) {
    BN_PUSH(BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  return 1;
}

// x^0 is 1, except modulo 1, where every value is 0.
int exp_of_zero_exponent(BigNum* rr, const BigNum* m) {
  if (bn_abs_is_word(m, 1)) {
    bignum_set_zero(rr);
    return 1;
  }
  return bignum_one(rr);
}

}  // namespace

// Left-to-right sliding window in variable time. val[i] holds a^(2i + 1) in Montgomery form, built
// by repeated multiplication by d = a^2. Each window starts at a set bit and ends at the last set
// bit within reach, so its value is odd. With window 3 and bits 1,0,1 from wstart, wvalue = 5 and
// wsize = 2, so r is squared three times and then multiplied by val[2] = a^5.
int bn_mod_exp_mont(BigNum* rr, const BigNum* a, const BigNum* p, const BigNum* m, BnCtx* ctx,
                    const MontCtx* mont) {
  if (!check_exp_inputs(a, m)) return 0;
  int bits = static_cast<int>(BN_num_bits(p));
  if (bits == 0) return exp_of_zero_exponent(rr, m);

  int ret = 0;
  MontCtx* new_mont = nullptr;
  BigNum* val[32];
  bn_ctx_start(ctx);
  BigNum* d = bn_ctx_get(ctx);
  BigNum* r = bn_ctx_get(ctx);
  val[0] = bn_ctx_get(ctx);
  if (d == nullptr || r == nullptr || val[0] == nullptr) goto err;
  if (mont == nullptr) {
    new_mont = mont_ctx_new_ct(m, ctx);
    if (new_mont == nullptr) goto err;
    mont = new_mont;
  }
  {
    int window = bn_window_bits_for_exponent(static_cast<unsigned>(bits));
    if (!bn_to_montgomery(val[0], a, mont, ctx)) goto err;
    if (window > 1) {
      if (!bn_mod_mul_montgomery(d, val[0], val[0], mont, ctx)) goto err;
      for (int i = 1; i < 1 << (window - 1); i++) {
        val[i] = bn_ctx_get(ctx);
        if (val[i] == nullptr || !bn_mod_mul_montgomery(val[i], val[i - 1], d, mont, ctx)) {
          goto err;
        }
      }
    }
    // While r still stands for 1, squarings are skipped and the first multiplication becomes a
    // copy, so r never needs a Montgomery one.
    bool r_is_one = true;
    int wstart = bits - 1;
    for (;;) {
      if (!bn_is_bit_set(p, wstart)) {
        if (!r_is_one && !bn_mod_mul_montgomery(r, r, r, mont, ctx)) goto err;
        if (wstart == 0) break;
        wstart--;
        continue;
      }
      int wvalue = 1;
      int wsize = 0;
      for (int i = 1; i < window && i <= wstart; i++) {
        if (bn_is_bit_set(p, wstart - i)) {
          wvalue <<= (i - wsize);
          wvalue |= 1;
          wsize = i;
        }
      }
      BN_CHECK((wvalue & 1) == 1 && wvalue < (1 << window));
      if (!r_is_one) {
        for (int i = 0; i < wsize + 1; i++) {
          if (!bn_mod_mul_montgomery(r, r, r, mont, ctx)) goto err;
        }
      }
      if (r_is_one) {
        if (!bignum_copy(r, val[wvalue >> 1])) goto err;
      } else if (!bn_mod_mul_montgomery(r, r, val[wvalue >> 1], mont, ctx)) {
        goto err;
      }
      r_is_one = false;
      if (wstart == wsize) break;
      wstart -= wsize + 1;
    }
    BN_CHECK(!r_is_one);
    if (!bn_from_montgomery_copy(rr, r, mont, ctx)) goto err;
  }
  ret = 1;
err:
  mont_ctx_free(new_mont);
  bn_ctx_end(ctx);
  return ret;
}

// Fixed 5-bit windows over the exponent's full width, so every exponent of a given width gets the
// same squarings and multiplications. Only a zero width takes the shortcut; a zero exponent of
// nonzero width runs the whole loop.
int bn_mod_exp_mont_consttime(BigNum* rr, const BigNum* a, const BigNum* p, const BigNum* m,
                              BnCtx* ctx, const MontCtx* mont) {
  if (!check_exp_inputs(a, m)) return 0;
  if (p->width == 0) return exp_of_zero_exponent(rr, m);

  MontCtx* new_mont = nullptr;
  if (mont == nullptr) {
    new_mont = mont_ctx_new_ct(m, ctx);
    if (new_mont == nullptr) return 0;
    mont = new_mont;
  }

  int ret = 0;
  size_t w = static_cast<size_t>(mont->N.width);
  BN_CHECK(w <= static_cast<size_t>(BN_MONTGOMERY_MAX_WORDS));

  // The 1024-bit AVX2 exponentiation, on processors without the BMI1/BMI2/ADX trio.
  if constexpr (internal::kHaveExp1024Avx2) {
    uint32_t caps = internal::bn_cap_word2();
    // Taken only for a 16-word base and exponent with an exactly 1024-bit modulus. rr gets all 16
    // words, untrimmed.
    if (a->width == 16 && p->width == 16 && BN_num_bits(m) == 1024 &&
        (caps & internal::kCapAvx2) != 0 &&
        (caps & internal::kCapBmi1Bmi2Adx) != internal::kCapBmi1Bmi2Adx) {
      alignas(64) uint8_t storage[internal::kExp1024Avx2StorageBytes];
      if (!bn_expand_words(rr, 16)) {
        mont_ctx_free(new_mont);
        return 0;
      }
      internal::bn_mod_exp_1024_avx2(rr->d, a->d, p->d, m->d, mont->RR.d, mont->n0[0], storage);
      rr->width = 16;
      rr->neg = 0;
      mont_ctx_free(new_mont);
      return 1;
    }
  }

  // Power table: 32 entries, then tmp, am and a copy of N (w words each).
  alignas(64) BN_ULONG stack_buf[internal::kExp1024Avx2StorageBytes / sizeof(BN_ULONG)];
  size_t table_words = 35 * w;
  BN_ULONG* powerbuf = nullptr;
  void* heap = nullptr;
  size_t heap_bytes = 0;
  if (table_words * sizeof(BN_ULONG) <= sizeof(stack_buf)) {
    powerbuf = stack_buf;
    std::memset(powerbuf, 0, table_words * sizeof(BN_ULONG));
  } else {
    // The 64 spare bytes let powerbuf move up to the next 64-byte boundary. (64 - 1) & (0 - addr)
    // is the distance to that boundary: an address 40 past a boundary moves up 24.
    heap_bytes = table_words * sizeof(BN_ULONG) + 64;
    heap = internal::bn_zalloc(heap_bytes);
    if (heap == nullptr) {
      mont_ctx_free(new_mont);
      return 0;
    }
    auto addr = reinterpret_cast<uintptr_t>(heap);
    powerbuf = reinterpret_cast<BN_ULONG*>(addr + ((64 - 1) & (0 - addr)));
  }

  // tmp and am are headers over powerbuf slots with dmax w, not owned storage. The final wipe of
  // powerbuf also clears them, and nothing frees them.
  BigNum tmp, am;
  tmp.d = powerbuf + 32 * w;
  tmp.width = 0;
  tmp.dmax = static_cast<int>(w);
  tmp.neg = 0;
  tmp.flags = BN_FLG_STATIC_DATA;
  am.d = powerbuf + 33 * w;
  am.width = 0;
  am.dmax = static_cast<int>(w);
  am.neg = 0;
  am.flags = BN_FLG_STATIC_DATA;
  BN_ULONG* np = powerbuf + 34 * w;
  BN_ULONG* table = powerbuf;
  const BN_ULONG* n0 = mont->n0;

  // tmp starts as the Montgomery form of 1 and am as that of a. Both are padded to w words so
  // every table entry has the same width.
  if (!bn_one_to_montgomery(&tmp, mont, ctx) || !bn_resize_words(&tmp, w) ||
      !bn_to_montgomery(&am, a, mont, ctx) || !bn_resize_words(&am, w)) {
    goto err;
  }
  std::memcpy(np, mont->N.d, w * sizeof(BN_ULONG));

  {
    // For w = 1 the exponent is 64 bits. The first window takes 63 % 5 + 1 = 4 bits, then twelve
    // 5-bit windows follow, each doing five squarings and one multiplication by the entry read
    // through bn_copy_from_table.
    if (w == 1) {
      // One-word modulus: contiguous entries and Montgomery products of whole numbers.
      if (!bn_copy_words(table, 1, &tmp) || !bn_copy_words(table + 1, 1, &am) ||
          !bn_mod_mul_montgomery(&tmp, &am, &am, mont, ctx) || !bn_copy_words(table + 2, 1, &tmp)) {
        goto err;
      }
      for (int i = 3; i < 32; i++) {
        if (!bn_mod_mul_montgomery(&tmp, &am, &tmp, mont, ctx) ||
            !bn_copy_words(table + i, 1, &tmp)) {
          goto err;
        }
      }
      int bits = 64 * p->width - 1;
      int wvalue = 0;
      for (int i = bits % 5; i >= 0; i--, bits--) wvalue = (wvalue << 1) + bn_is_bit_set(p, bits);
      if (!bn_copy_from_table(&tmp, 1, table, wvalue, 5)) goto err;
      while (bits >= 0) {
        wvalue = 0;
        for (int i = 0; i < 5; i++, bits--) {
          if (!bn_mod_mul_montgomery(&tmp, &tmp, &tmp, mont, ctx)) goto err;
          wvalue = (wvalue << 1) + bn_is_bit_set(p, bits);
        }
        if (!bn_copy_from_table(&am, 1, table, wvalue, 5) ||
            !bn_mod_mul_montgomery(&tmp, &tmp, &am, mont, ctx)) {
          goto err;
        }
      }
    } else {
      // Table of am^0 .. am^31 in Montgomery form.
      bn_power_table_store(tmp.d, w, table, 0);
      bn_power_table_store(am.d, w, table, 1);
      bn_mont_mul_words_dispatch(tmp.d, am.d, am.d, np, n0, w);
      bn_power_table_store(tmp.d, w, table, 2);
      for (size_t i = 4; i < 32; i *= 2) {
        bn_mont_mul_words_dispatch(tmp.d, tmp.d, tmp.d, np, n0, w);
        bn_power_table_store(tmp.d, w, table, i);
      }
      // Each odd entry i is built from entry i - 1 and am, then squared into 2i, 4i, ... below 32.
      // Entry i - 1 is already stored, because it is 2, 4 or 16, or twice a smaller odd entry. For
      // example, i = 3 fills 3, 6, 12 and 24.
      for (size_t i = 3; i < 32; i += 2) {
        bn_mont_mul_table_entry(tmp.d, am.d, table, np, n0, w, i - 1);
        bn_power_table_store(tmp.d, w, table, i);
        for (size_t j = 2 * i; j < 32; j *= 2) {
          bn_mont_mul_words_dispatch(tmp.d, tmp.d, tmp.d, np, n0, w);
          bn_power_table_store(tmp.d, w, table, j);
        }
      }

      // The exponent is scanned over its full width; only the width is public.
      int bits = 64 * p->width - 1;
      size_t wvalue = 0;
      // The first window takes bits % 5 + 1 bits so the rest splits into whole 5-bit windows. For
      // w = 16, bits = 1023, so 4 bits are read and 1020 bits remain in 204 windows; bits ends at
      // 1019, and 1019 % 5 = 4.
      for (int i = bits % 5; i >= 0; i--, bits--) {
        wvalue = (wvalue << 1) + static_cast<size_t>(bn_is_bit_set(p, bits));
      }
      bn_power_table_load_ct(tmp.d, w, table, wvalue);
      BN_CHECK(bits == -1 || bits % 5 == 4);

      // Moduli whose word count is a multiple of 8 make one bn_mont_sqr5_mul_table_entry call per
      // window. Others do five single squarings and then bn_mont_mul_table_entry.
      bool use_sqr5 = w % 8 == 0;
      while (bits >= 0) {
        wvalue = 0;
        for (int i = 0; i < 5; i++, bits--) {
          wvalue = (wvalue << 1) + static_cast<size_t>(bn_is_bit_set(p, bits));
        }
        if (use_sqr5) {
          bn_mont_sqr5_mul_table_entry(tmp.d, tmp.d, table, np, n0, w, wvalue);
        } else {
          for (int i = 0; i < 5; i++) bn_mont_mul_words_dispatch(tmp.d, tmp.d, tmp.d, np, n0, w);
          bn_mont_mul_table_entry(tmp.d, tmp.d, table, np, n0, w, wvalue);
        }
      }
    }
    tmp.width = static_cast<int>(w);
    // Converting out of Montgomery form also completes the reduction of an almost reduced tmp.
    if (!bn_from_montgomery_copy(rr, &tmp, mont, ctx)) goto err;
  }
  ret = 1;
// powerbuf holds powers of a. The heap block goes to bn_free_cleansed, while the stack buffer is
// wiped in place. The early returns above happen before any power is written.
err:
  mont_ctx_free(new_mont);
  if (heap != nullptr) {
    internal::bn_free_cleansed(heap, heap_bytes);
  } else {
    internal::bn_cleanse(powerbuf, table_words * sizeof(BN_ULONG));
  }
  return ret;
}

// Reads all 2^window entries in a fixed order and keeps one through a mask comparing each index
// with idx, so the addresses read do not depend on idx. Entries lie top words apart.
int bn_copy_from_table(BigNum* b, int top, const BN_ULONG* table, int idx, int window) {
  if (!bn_expand_words(b, static_cast<size_t>(top))) return 0;
  size_t width = static_cast<size_t>(top);
  for (size_t j = 0; j < width; j++) b->d[j] = 0;
  for (int i = 0; i < (1 << window); i++) {
    BN_ULONG mask = ct_eq_w(static_cast<BN_ULONG>(i), static_cast<BN_ULONG>(idx));
    const BN_ULONG* entry = table + static_cast<size_t>(i) * width;
    for (size_t j = 0; j < width; j++) b->d[j] |= entry[j] & mask;
  }
  b->width = top;
  return 1;
}

// bn_mod_exp2_ifma runs only when a1, p1, a2 and p2 share a width of 16, 24 or 32 words and both
// moduli are exactly 64 * w bits. That path repeats the input checks itself and returns 0 with no
// error recorded when either Montgomery context is null. Otherwise both halves go through
// bn_mod_exp_mont_consttime; both always run, and their results are combined with &.
int bn_mod_exp_mont_consttime_x2(BigNum* rr1, const BigNum* a1, const BigNum* p1, const BigNum* m1,
                                 const MontCtx* mont1, BigNum* rr2, const BigNum* a2,
                                 const BigNum* p2, const BigNum* m2, const MontCtx* mont2,
                                 BnCtx* ctx) {
  int w = a1->width;
  if constexpr (internal::kHaveExp2Ifma) {
    if ((internal::bn_cap_word2() & internal::kCapAvx512Ifma) == internal::kCapAvx512Ifma &&
        (w == 16 || w == 24 || w == 32) && p1->width == w && a2->width == w && p2->width == w &&
        BN_num_bits(m1) == static_cast<unsigned>(64 * w) &&
        BN_num_bits(m2) == static_cast<unsigned>(64 * w)) {
      if (!bn_expand_words(rr1, static_cast<size_t>(w)) ||
          !bn_expand_words(rr2, static_cast<size_t>(w))) {
        return 0;
      }
      if (mont1 == nullptr || mont2 == nullptr) return 0;
      if (!BN_is_odd(m1) || !BN_is_odd(m2)) {
        BN_PUSH(BN_R_CALLED_WITH_EVEN_MODULUS);
        return 0;
      }
      if (m1->neg || m2->neg) {
        BN_PUSH(BN_R_NEGATIVE_NUMBER);
        return 0;
      }
      if (a1->neg || BN_ucmp(a1, m1) >= 0 || a2->neg || BN_ucmp(a2, m2) >= 0) {
        BN_PUSH(BN_R_INPUT_NOT_REDUCED);
        return 0;
      }
      int ret =
          internal::bn_mod_exp2_ifma(rr1->d, a1->d, p1->d, m1->d, mont1->RR.d, mont1->n0[0], rr2->d,
                                     a2->d, p2->d, m2->d, mont2->RR.d, mont2->n0[0], 64 * w);
      rr1->width = w;
      rr1->neg = 0;
      rr2->width = w;
      rr2->neg = 0;
      return ret;
    }
  }
  int ok1 = bn_mod_exp_mont_consttime(rr1, a1, p1, m1, ctx, mont1);
  int ok2 = bn_mod_exp_mont_consttime(rr2, a2, p2, m2, ctx, mont2);
  return ok1 & ok2;
}

// Computes a1^p1 * a2^p2 mod m. Both powers come back in normal form, so putting rr into
// Montgomery form and Montgomery-multiplying it by t gives rr * R * t * R^-1 = rr * t, again in
// normal form.
int bn_mod_exp2_mont(BigNum* rr, const BigNum* a1, const BigNum* p1, const BigNum* a2,
                     const BigNum* p2, const BigNum* m, BnCtx* ctx, const MontCtx* mont) {
  MontCtx* new_mont = nullptr;
  if (mont == nullptr) {
    new_mont = mont_ctx_new_for_modulus(m, ctx);
    if (new_mont == nullptr) return 0;
    mont = new_mont;
  }
  int ret = 0;
  BigNum t;
  bignum_init(&t);
  if (bn_mod_exp_mont(rr, a1, p1, m, ctx, mont) && bn_mod_exp_mont(&t, a2, p2, m, ctx, mont) &&
      bn_to_montgomery(rr, rr, mont, ctx) && bn_mod_mul_montgomery(rr, rr, &t, mont, ctx)) {
    ret = 1;
  }
  mont_ctx_free(new_mont);
  bignum_free(&t);
  return ret;
}

}  // namespace crypto
