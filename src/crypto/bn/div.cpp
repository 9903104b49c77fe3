// Long division (variable-time and constant-time) and modular arithmetic on BigNum values.
#include <cstring>

#include "crypto/bn/bignum.h"
#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"

namespace crypto {

using u128 = unsigned __int128;

// Divides the two-word value h:l by d in 128-bit arithmetic; a zero d returns an all-ones word
// instead of trapping.
BN_ULONG bn_div_words(BN_ULONG h, BN_ULONG l, BN_ULONG d) {
  if (d == 0) return ~BN_ULONG{0};
  // Callers pass h < d, so the quotient fits in one word.
  u128 n = (static_cast<u128>(h) << 64) | l;
  return static_cast<BN_ULONG>(n / d);
}

// Schoolbook division producing one quotient word per step, with at most one add-back per step.
// The quotient truncates toward zero and the remainder takes the numerator's sign. Signs are
// saved, and both inputs are copied into snum and sdiv, before any output is written, so outputs
// may alias inputs.
int bn_div(BigNum* quotient, BigNum* remainder, const BigNum* numerator, const BigNum* divisor,
           BnCtx* ctx) {
  if (BN_is_zero(divisor)) {
    BN_PUSH(BN_R_DIV_BY_ZERO);
    return 0;
  }
  int ret = 0;
  int num_neg = numerator->neg;
  int div_neg = divisor->neg;
  bn_ctx_start(ctx);
  BigNum* tmp = bn_ctx_get(ctx);
  BigNum* snum = bn_ctx_get(ctx);
  BigNum* sdiv = bn_ctx_get(ctx);
  BigNum* res = quotient != nullptr ? quotient : bn_ctx_get(ctx);
  if (tmp == nullptr || snum == nullptr || sdiv == nullptr || res == nullptr) goto err;
  {
    // Normalise so that the divisor's top word has its top bit set.
    int norm_shift = 64 - static_cast<int>(BN_num_bits(divisor) % 64);
    if (!bn_lshift(sdiv, divisor, norm_shift)) goto err;
    bn_set_minimal_width(sdiv);
    sdiv->neg = 0;
    // The numerator is shifted 64 bits further than the divisor, so snum->d[0] is zero. The loop
    // runs loop - 1 times and never uses that word as a quotient position, and shifting the
    // remainder back by this total drops it. A 128-bit divisor gives norm_shift 64, a whole word.
    norm_shift += 64;
    if (!bn_lshift(snum, numerator, norm_shift)) goto err;
    bn_set_minimal_width(snum);
    snum->neg = 0;

    // Make snum at least two words longer than sdiv.
    if (snum->width <= sdiv->width + 1) {
      if (!bn_resize_words(snum, static_cast<size_t>(sdiv->width) + 2)) goto err;
    } else {
      if (!bn_resize_words(snum, static_cast<size_t>(snum->width) + 1)) goto err;
    }

    int div_n = sdiv->width;
    int num_n = snum->width;
    int loop = num_n - div_n;
    BN_ULONG* wnum = &snum->d[loop];
    BN_ULONG* wnumtop = &snum->d[num_n - 1];
    BN_ULONG d0 = sdiv->d[div_n - 1];
    BN_ULONG d1 = (div_n == 1) ? 0 : sdiv->d[div_n - 2];

    if (!bn_expand_words(res, static_cast<size_t>(loop) + 1)) goto err;
    res->neg = num_neg ^ div_neg;
    // Quotient words fill d[loop - 2] down to d[0], since resp is decremented before each store.
    res->width = loop - 1;
    BN_ULONG* resp = &res->d[loop - 1];
    if (!bn_expand_words(tmp, static_cast<size_t>(div_n) + 1)) goto err;

    for (int i = 0; i < loop - 1; i++, wnumtop--) {
      BN_ULONG q, l0;
      BN_ULONG n0 = wnumtop[0];
      BN_ULONG n1 = wnumtop[-1];
      if (n0 == d0) {
        q = ~BN_ULONG{0};
      } else {
        BN_ULONG n2 = wnumtop[-2];
        q = bn_div_words(n0, n1, d0);
        BN_ULONG rem = n1 - q * d0;
        u128 t2 = static_cast<u128>(d1) * q;
        // Lowers q while q * d1 exceeds rem:n2. Once rem has wrapped past 2^64 the test can no
        // longer fail.
        for (;;) {
          BN_ULONG t2h = static_cast<BN_ULONG>(t2 >> 64);
          BN_ULONG t2l = static_cast<BN_ULONG>(t2);
          if (t2h < rem || (t2h == rem && t2l <= n2)) break;
          q--;
          rem += d0;
          if (rem < d0) break;  // the remainder wrapped around
          t2 -= d1;
        }
      }
      l0 = bn_mul_words(tmp->d, sdiv->d, static_cast<size_t>(div_n), q);
      tmp->d[div_n] = l0;
      wnum--;
      // The window is div_n + 1 words from wnum.
      if (bn_sub_words(wnum, wnum, tmp->d, static_cast<size_t>(div_n) + 1)) {
        q--;
        if (bn_add_words(wnum, wnum, sdiv->d, static_cast<size_t>(div_n))) {
          wnumtop[0]++;
        }
      }
      resp--;
      *resp = q;
    }

    bn_set_minimal_width(snum);
    if (remainder != nullptr) {
      if (!bn_rshift(remainder, snum, norm_shift)) goto err;
      if (!BN_is_zero(remainder)) remainder->neg = num_neg;
    }
    bn_set_minimal_width(res);
  }
  ret = 1;
err:
  bn_ctx_end(ctx);
  return ret;
}

// Restoring binary division. For each numerator bit, r doubles, takes the bit, and loses the
// divisor once when it fits, which sets that quotient bit. Run time depends only on widths and
// divisor_min_bits. q and r come from ctx when an output is null or aliases an input. Outputs are
// not trimmed.
int bn_div_ct(BigNum* quotient, BigNum* remainder, const BigNum* numerator, const BigNum* divisor,
              unsigned divisor_min_bits, BnCtx* ctx) {
  if (BN_is_negative(numerator) || BN_is_negative(divisor)) {
    BN_PUSH(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (BN_is_zero(divisor)) {
    BN_PUSH(BN_R_DIV_BY_ZERO);
    return 0;
  }
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* q = quotient;
  BigNum* r = remainder;
  if (quotient == nullptr || quotient == numerator || quotient == divisor) q = bn_ctx_get(ctx);
  if (remainder == nullptr || remainder == numerator || remainder == divisor) r = bn_ctx_get(ctx);
  BigNum* tmp = bn_ctx_get(ctx);
  if (q == nullptr || r == nullptr || tmp == nullptr ||
      !bn_expand_words(q, static_cast<size_t>(numerator->width)) ||
      !bn_expand_words(r, static_cast<size_t>(divisor->width)) ||
      !bn_expand_words(tmp, static_cast<size_t>(divisor->width))) {
    goto err;
  }
  {
    BN_CHECK(BN_num_bits(divisor) >= divisor_min_bits);
    size_t dw = static_cast<size_t>(divisor->width);
    size_t nw = static_cast<size_t>(numerator->width);
    std::memset(q->d, 0, nw * sizeof(BN_ULONG));
    std::memset(r->d, 0, dw * sizeof(BN_ULONG));
    q->width = numerator->width;
    q->neg = 0;
    r->width = divisor->width;
    r->neg = 0;

    // Top words holding fewer than divisor_min_bits bits are below the divisor, so their quotient
    // bits are zero and they go straight into r. For 1024, (1024 - 1) / 64 = 15 words are copied,
    // and 960 bits fit r because 1024 <= 64 * dw.
    size_t initial_words = 0;
    if (divisor_min_bits > 0) {
      initial_words = (divisor_min_bits - 1) / 64;
      if (initial_words > nw) initial_words = nw;
      std::memcpy(r->d, numerator->d + nw - initial_words, initial_words * sizeof(BN_ULONG));
    }
    // i is unsigned, so the loop ends when i wraps below zero, and it does not run at all when
    // initial_words equals nw.
    for (size_t i = nw - initial_words - 1; i < nw; i--) {
      for (int bit = 63; bit >= 0; bit--) {
        BN_ULONG carry = bn_add_words(r->d, r->d, r->d, dw);
        r->d[0] |= (numerator->d[i] >> bit) & 1;
        // r was below the divisor, so 2r + 1 is below twice the divisor and one conditional
        // subtraction suffices; carry holds the bit that left the top word.
        BN_ULONG subtracted = bn_reduce_once_in_place(r->d, carry, divisor->d, tmp->d, dw);
        // subtracted is 0 when the divisor was subtracted, all ones otherwise.
        q->d[i] |= (~subtracted & 1) << bit;
      }
    }
    if ((quotient != nullptr && !bignum_copy(quotient, q)) ||
        (remainder != nullptr && !bignum_copy(remainder, r))) {
      goto err;
    }
  }
  ret = 1;
err:
  bn_ctx_end(ctx);
  return ret;
}

// A negative remainder from bn_div is raised by |d|: m = -7, d = 3 gives -1, then 2. d = -3 gives
// the same result through subtraction.
int bn_nnmod(BigNum* r, const BigNum* m, const BigNum* d, BnCtx* ctx) {
  if (!bn_div(nullptr, r, m, d, ctx)) return 0;
  if (!r->neg) return 1;
  return (d->neg ? bn_sub : bn_add)(r, r, d);
}

int bn_mod_mul(BigNum* r, const BigNum* a, const BigNum* b, const BigNum* m, BnCtx* ctx) {
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* t = bn_ctx_get(ctx);
  if (t == nullptr || !internal::bn_mul_or_sqr(t, a, b, ctx)) goto err;
  bn_set_minimal_width(t);
  if (!bn_nnmod(r, t, m, ctx)) goto err;
  ret = 1;
err:
  bn_ctx_end(ctx);
  return ret;
}

// A square is non-negative, so bn_div's remainder already has the right sign. r may be both
// numerator and remainder because bn_div copies the numerator first.
int bn_mod_sqr(BigNum* r, const BigNum* a, const BigNum* m, BnCtx* ctx) {
  if (!bn_sqr(r, a, ctx)) return 0;
  bn_set_minimal_width(r);
  return bn_div(nullptr, r, r, m, ctx);
}

namespace {

// Runs `op(r, a, b, scratch, w)` on the word arrays of a and b widened to the w words of m; r
// ends up non-negative and as wide as m.
template <class Op>
int bn_mod_op_ct(BigNum* r, const BigNum* a, const BigNum* b, const BigNum* m, BnCtx* ctx, Op op) {
  int ret = 0;
  bn_ctx_start(ctx);
  size_t w = static_cast<size_t>(m->width);
  BigNum* ar = bn_resized_from_ctx(a, w, ctx);
  BigNum* br = bn_resized_from_ctx(b, w, ctx);
  BigNum* tmp = bn_ctx_get(ctx);
  if (ar == nullptr || br == nullptr || tmp == nullptr || !bn_expand_words(tmp, w) ||
      !bn_expand_words(r, w)) {
    goto err;
  }
  op(r->d, ar->d, br->d, tmp->d, w);
  r->width = m->width;
  r->neg = 0;
  ret = 1;
err:
  bn_ctx_end(ctx);
  return ret;
}

}  // namespace

int bn_mod_add_ct(BigNum* r, const BigNum* a, const BigNum* b, const BigNum* m, BnCtx* ctx) {
  return bn_mod_op_ct(
      r, a, b, m, ctx,
      [m](BN_ULONG* rd, const BN_ULONG* ad, const BN_ULONG* bd, BN_ULONG* tmp, size_t w) {
        // With a and b below m the sum is below 2m, so one conditional subtraction, counting the
        // carry, reduces it.
        BN_ULONG carry = bn_add_words(rd, ad, bd, w);
        bn_reduce_once_in_place(rd, carry, m->d, tmp, w);
      });
}

int bn_mod_sub_ct(BigNum* r, const BigNum* a, const BigNum* b, const BigNum* m, BnCtx* ctx) {
  return bn_mod_op_ct(
      r, a, b, m, ctx,
      [m](BN_ULONG* rd, const BN_ULONG* ad, const BN_ULONG* bd, BN_ULONG* tmp, size_t w) {
        // A borrow means rd wrapped below zero, and tmp = rd + m is then the answer, picked by the
        // all-ones mask. With m = 7, a = 2, b = 5, rd wraps to -3 and tmp = 4 is picked.
        BN_ULONG borrow = bn_sub_words(rd, ad, bd, w);
        bn_add_words(tmp, rd, m->d, w);
        bn_select_words(rd, 0 - borrow, tmp, rd, w);
      });
}

int bn_mod_lshift_ct(BigNum* r, const BigNum* a, int n, const BigNum* m, BnCtx* ctx) {
  if (!bignum_copy(r, a) || !bn_resize_words(r, static_cast<size_t>(m->width))) return 0;
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* tmp = bn_ctx_get(ctx);
  if (tmp == nullptr || !bn_expand_words(tmp, static_cast<size_t>(m->width))) goto err;
  // n doublings, each reduced once, so a must start below m and the cost grows with n: a = 5, m =
  // 7, n = 1 gives 10 - 7 = 3.
  for (int i = 0; i < n; i++) {
    BN_ULONG carry = bn_add_words(r->d, r->d, r->d, static_cast<size_t>(m->width));
    bn_reduce_once_in_place(r->d, carry, m->d, tmp->d, static_cast<size_t>(m->width));
  }
  r->neg = 0;
  ret = 1;
err:
  bn_ctx_end(ctx);
  return ret;
}

uint16_t bn_mod_u16_step(uint32_t r, uint32_t a, uint16_t d, uint32_t p, uint32_t m) {
  // Returns t mod d for t below d * 2^16 without dividing. m is the low 32 bits of ceil(2^(32+p) /
  // d). ((t - q) >> 1) + q adds back the missing t * 2^32 term as (t + q) / 2 without overflowing,
  // so the shift by p - 1 leaves t2 = floor(t / d).
  auto reduce = [&](uint32_t t) -> uint32_t {
    uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(m) * t) >> 32);
    uint32_t t2 = ((t - q) >> 1) + q;
    t2 = t2 >> (p - 1);
    t -= d * t2;
    BN_CHECK_CT(t < d);
    return t;
  };
  r = reduce((r << 16) | (a >> 16));
  r = reduce((r << 16) | (a & 0xffff));
  return static_cast<uint16_t>(r);
}

// Horner's rule over 32-bit halves, most significant first; the sign is ignored. For d = 10: p = 4
// and m = 2576980378. Then t = 123 gives q = 73 and t2 = (25 + 73) >> 3 = 12, leaving remainder 3.
uint16_t bn_mod_u16_ct(const BigNum* bn, uint16_t d) {
  if (d <= 1) return 0;
  uint32_t p = bn_word_bits(static_cast<BN_ULONG>(d - 1));
  BN_CHECK(p <= 16);
  uint32_t m = static_cast<uint32_t>(((uint64_t{1} << (32 + p)) + d - 1) / d);
  uint16_t ret = 0;
  for (int i = bn->width - 1; i >= 0; i--) {
    ret = bn_mod_u16_step(ret, static_cast<uint32_t>(bn->d[i] >> 32), d, p, m);
    ret = bn_mod_u16_step(ret, static_cast<uint32_t>(bn->d[i]), d, p, m);
  }
  return ret;
}

}  // namespace crypto
