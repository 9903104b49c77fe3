// Montgomery contexts, conversions, products and the word-kernel dispatcher.
#include "crypto/bn/mont.h"

#include <cstdlib>
#include <mutex>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/mont_kernels.h"
#include "crypto/bn/internal/words.h"

namespace crypto {

namespace {

// calloc leaves the whole context zeroed, n0 included, before RR and N are initialised as empty
// numbers.
MontCtx* mont_ctx_alloc() {
  auto* mont = static_cast<MontCtx*>(std::calloc(1, sizeof(MontCtx)));
  if (mont == nullptr) {
    BN_PUSH(BN_R_ALLOC_FAILED);
    return nullptr;
  }
  bignum_init(&mont->RR);
  bignum_init(&mont->N);
  return mont;
}

}  // namespace

void mont_ctx_free(MontCtx* mont) {
  if (mont == nullptr) return;
  bignum_free(&mont->RR);
  bignum_free(&mont->N);
  std::free(mont);
}

// Copies both n0 words as well as RR and N. Copying a context onto itself returns at once. If a
// copy fails, nullptr is returned and `to` may already hold the new RR.
MontCtx* mont_ctx_copy(MontCtx* to, const MontCtx* from) {
  if (to == from) return to;
  if (!bignum_copy(&to->RR, &from->RR) || !bignum_copy(&to->N, &from->N)) return nullptr;
  to->n0[0] = from->n0[0];
  to->n0[1] = from->n0[1];
  return to;
}

// Returns v with v*n ≡ -1 mod 2^64, since the final invariant gives v*n = u*2^64 - 1. n must be
// odd. Example: n = 1 keeps u at 1 while each step adds 2^63 to v/2, so v ends as all ones, which
// is -1.
BN_ULONG bn_mont_n0(BN_ULONG n) {
  // Invariant: u * 2^64 - v * n = 2^(64 - i) after i steps... ends with u*2^64 - v*n = 1.
  BN_ULONG u = 1, v = 0;
  const BN_ULONG alpha = BN_ULONG{1} << 63;
  for (int i = 0; i < 64; i++) {
    // u's parity chooses the step through a mask rather than a branch, so n's value never steers
    // control flow.
    BN_ULONG u_is_odd = 0 - (u & 1);
    BN_ULONG beta = n;
    // (u + n) / 2 computed without overflowing 64 bits. Both are odd here, so the halving is
    // exact.
    BN_ULONG u_odd = ((u ^ beta) >> 1) + (u & beta);
    u = ct_select_w(u_is_odd, u_odd, u >> 1);
    BN_ULONG v_odd = (v >> 1) + alpha;
    v = ct_select_w(u_is_odd, v_odd, v >> 1);
  }
  return v;
}

int mont_ctx_set_n_and_n0(MontCtx* mont, const BigNum* n) {
  if (BN_is_zero(n)) {
    BN_PUSH(BN_R_DIV_BY_ZERO);
    return 0;
  }
  if (!BN_is_odd(n)) {
    BN_PUSH(BN_R_CALLED_WITH_EVEN_MODULUS);
    return 0;
  }
  if (BN_is_negative(n)) {
    BN_PUSH(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (!bn_fits_in_words(n, BN_MONTGOMERY_MAX_WORDS)) {
    BN_PUSH(BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  if (!bignum_copy(&mont->N, n)) {
    BN_PUSH(BN_R_INTERNAL);
    return 0;
  }
  // Trimming N to its minimal width makes width the word count that fixes R = 2^(64*width) for
  // every later product.
  bn_set_minimal_width(&mont->N);
  mont->n0[0] = bn_mont_n0(mont->N.d[0]);
  mont->n0[1] = 0;
  return 1;
}

int mont_ctx_set(MontCtx* mont, const BigNum* n, BnCtx* ctx) {
  if (!mont_ctx_set_n_and_n0(mont, n)) return 0;
  BnCtx* new_ctx = nullptr;
  if (ctx == nullptr) {
    new_ctx = bn_ctx_new();
    if (new_ctx == nullptr) return 0;
    ctx = new_ctx;
  }
  // Example: width 2 sets bit 256 of RR, and the division keeps only the remainder 2^256 mod N =
  // R^2 mod N.
  int lg_big_r = mont->N.width * 64;
  bignum_set_zero(&mont->RR);
  int ok = bn_set_bit(&mont->RR, lg_big_r * 2) &&
           bn_div(nullptr, &mont->RR, &mont->RR, &mont->N, ctx) &&
           bn_resize_words(&mont->RR, static_cast<size_t>(mont->N.width));
  bn_ctx_free(new_ctx);
  return ok;
}

// Needs N and n0 already set, because the squarings below run through bn_mod_mul_montgomery with
// this context.
int mont_ctx_set_rr_ct(MontCtx* mont, BnCtx* ctx) {
  const BigNum* n = &mont->N;
  BN_CHECK(!BN_is_zero(n) && !BN_is_negative(n) && BN_is_odd(n) && n->width == bn_minimal_width(n));
  int n_bits = static_cast<int>(BN_num_bits(n));
  BN_CHECK(n_bits != 0);
  // N = 1: every residue is zero, so RR is zero.
  if (n_bits == 1) {
    bignum_set_zero(&mont->RR);
    return bn_resize_words(&mont->RR, static_cast<size_t>(n->width));
  }
  int lg_big_r = 64 * n->width;
  int threshold = n->width;
  bignum_set_zero(&mont->RR);
  // 2^(n_bits-1) < N because N is odd and above 1. The shift brings it to 2^(lg_big_r + width),
  // which is 2^width in Montgomery form. Example: width 4 gives 2^4, then 2^8, and so on up to
  // 2^256 = R.
  if (!bn_set_bit(&mont->RR, n_bits - 1) ||
      !bn_mod_lshift_ct(&mont->RR, &mont->RR, threshold + (lg_big_r - n_bits) + 1, n, ctx)) {
    return 0;
  }
  // RR = R * 2^threshold; six squarings double the exponent beyond R each time:
  // 2^(threshold * 2^6) = 2^(64 * width) = R, so RR = R^2.
  for (int i = 0; i < 6; i++) {
    if (!bn_mod_mul_montgomery(&mont->RR, &mont->RR, &mont->RR, mont, ctx)) return 0;
  }
  return bn_resize_words(&mont->RR, static_cast<size_t>(n->width));
}

// Builds RR by division; mont_ctx_new_ct builds it by shifting and squaring. Each frees the
// context on failure.
MontCtx* mont_ctx_new_for_modulus(const BigNum* n, BnCtx* ctx) {
  MontCtx* mont = mont_ctx_alloc();
  if (mont == nullptr) return nullptr;
  if (!mont_ctx_set(mont, n, ctx)) {
    mont_ctx_free(mont);
    return nullptr;
  }
  return mont;
}

MontCtx* mont_ctx_new_ct(const BigNum* n, BnCtx* ctx) {
  MontCtx* mont = mont_ctx_alloc();
  if (mont == nullptr) return nullptr;
  if (!mont_ctx_set_n_and_n0(mont, n) || !mont_ctx_set_rr_ct(mont, ctx)) {
    mont_ctx_free(mont);
    return nullptr;
  }
  return mont;
}

int mont_ctx_set_locked(MontCtx** slot, std::shared_mutex* lock, const BigNum* n, BnCtx* ctx) {
  {
    std::shared_lock<std::shared_mutex> read(*lock);
    // A filled slot is returned under the shared lock alone.
    if (*slot != nullptr) return 1;
  }
  std::unique_lock<std::shared_mutex> write(*lock);
  // Checked again under the exclusive lock because another writer may have filled the slot in
  // between. On failure the slot stays null, so a later call tries again.
  if (*slot == nullptr) *slot = mont_ctx_new_for_modulus(n, ctx);
  return *slot != nullptr;
}

// ---- Conversions and products -------------------------------------------------------------------

int bn_from_montgomery_in_place(BN_ULONG* r, size_t num_r, BN_ULONG* a, size_t num_a,
                                const MontCtx* mont) {
  const BN_ULONG* n = mont->N.d;
  size_t w = static_cast<size_t>(mont->N.width);
  if (num_r != w || num_a != 2 * w) {
    BN_PUSH(BN_R_NOT_CALLABLE);
    return 0;
  }
  BN_ULONG n0 = mont->n0[0];
  BN_ULONG carry = 0;
  for (size_t i = 0; i < w; i++) {
    // Adding n times (a[i]*n0) makes a[i] zero. The high word returned is then folded into a[i+w].
    BN_ULONG v = bn_mul_add_words(a + i, n, w, a[i] * n0);
    v += carry + a[i + w];
    // If v equals the old word, the amount added was 0 or 2^64 and the previous carry stands.
    // Otherwise the new carry is whether v wrapped below it.
    carry |= (v != a[i + w]);
    carry &= (v <= a[i + w]);
    a[i + w] = v;
  }
  // The top half plus this carry is below 2N, so one conditional subtraction of N reduces it.
  bn_reduce_once(r, a + w, carry, n, w);
  return 1;
}

int bn_from_montgomery(BigNum* r, BigNum* t, const MontCtx* mont) {
  if (t->neg) {
    BN_PUSH(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  size_t w = static_cast<size_t>(mont->N.width);
  // A modulus of width 0 (a context never set) gives zero.
  if (w == 0) {
    bignum_set_zero(r);
    return 1;
  }
  // t is resized in place to 2w words and consumed as scratch.
  if (!bn_resize_words(t, 2 * w) || !bn_expand_words(r, w)) return 0;
  r->width = static_cast<int>(w);
  r->neg = 0;
  return bn_from_montgomery_in_place(r->d, w, t->d, 2 * w, mont);
}

int bn_from_montgomery_copy(BigNum* r, const BigNum* a, const MontCtx* mont, BnCtx* ctx) {
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* t = bn_ctx_get(ctx);
  if (t != nullptr && bignum_copy(t, a)) ret = bn_from_montgomery(r, t, mont);
  bn_ctx_end(ctx);
  return ret;
}

int bn_to_montgomery(BigNum* r, const BigNum* a, const MontCtx* mont, BnCtx* ctx) {
  // MM(a, R^2) = a*R mod n, the Montgomery form of a.
  return bn_mod_mul_montgomery(r, a, &mont->RR, mont, ctx);
}

int bn_one_to_montgomery(BigNum* r, const MontCtx* mont, BnCtx* ctx) {
  const BigNum* n = &mont->N;
  // N's top bit set means N < R < 2N, so R mod N = R - N. Its words are N's two's complement, and
  // the odd low word stops any borrow. Example: w = 1, N = 2^64 - 1 gives 1.
  if (n->width > 0 && (n->d[n->width - 1] >> 63) != 0) {
    if (!bn_expand_words(r, static_cast<size_t>(n->width))) return 0;
    r->d[0] = 0 - n->d[0];
    for (int i = 1; i < n->width; i++) r->d[i] = ~n->d[i];
    r->width = n->width;
    r->neg = 0;
    return 1;
  }
  // MM(R^2, 1) = R mod N.
  return bn_from_montgomery_copy(r, &mont->RR, mont, ctx);
}

int bn_mont_mul_words_dispatch(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp,
                               const BN_ULONG* np, const BN_ULONG* n0, size_t num) {
  // Below 8 words, and for sizes not a multiple of 4, the one-word kernel is used. Example: num 12
  // with a == b skips the 8-way squaring, since 12 % 8 = 4, and takes the 4-way form.
  if (num >= 8) {
    bool mulx = internal::bn_has_mulx_adx();
    if (ap == bp && num % 8 == 0) return bn_mont_sqr_words_8x(rp, ap, mulx ? 1 : 0, np, n0, num);
    if (num % 4 == 0) {
      return mulx ? bn_mont_mul_words_4x_mulx(rp, ap, bp, np, n0, num)
                  : bn_mont_mul_words_4x(rp, ap, bp, np, n0, num);
    }
  }
  return bn_mont_mul_words(rp, ap, bp, np, n0, num);
}

const char* bn_mont_impl_name(size_t num) {
  // Names only the multiplication path; it does not report the 8-way squaring.
  if (num >= 8 && num % 4 == 0) {
    return internal::bn_has_mulx_adx() ? "mont_mul_4x_mulx" : "mont_mul_4x";
  }
  return "mont_mul";
}

int bn_mod_mul_montgomery(BigNum* r, const BigNum* a, const BigNum* b, const MontCtx* mont,
                          BnCtx* ctx) {
  if (a->neg || b->neg) {
    BN_PUSH(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  int num = mont->N.width;
  // The kernels need both inputs at exactly N's width. One-word moduli and shorter inputs take the
  // full product followed by a separate reduction.
  if (num > 1 && a->width == num && b->width == num) {
    BN_CHECK(num <= BN_MONTGOMERY_MAX_WORDS);
    if (!bn_expand_words(r, static_cast<size_t>(num))) return 0;
    // The kernels tolerate rp aliasing ap or bp.
    if (!bn_mont_mul_words_dispatch(r->d, a->d, b->d, mont->N.d, mont->n0,
                                    static_cast<size_t>(num))) {
      BN_PUSH(BN_R_INTERNAL);
      return 0;
    }
    r->neg = 0;
    r->width = num;
    return 1;
  }
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* t = bn_ctx_get(ctx);
  // bn_from_montgomery then needs the product to fit in 2*width words.
  if (t == nullptr || !internal::bn_mul_or_sqr(t, a, b, ctx)) goto err;
  if (!bn_from_montgomery(r, t, mont)) goto err;
  ret = 1;
err:
  bn_ctx_end(ctx);
  return ret;
}

}  // namespace crypto
