// Products and squares of whole numbers: comba kernels, schoolbook and Karatsuba chosen by width.
#include <cstring>

#include "crypto/bn/bignum.h"
#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"

namespace crypto {

namespace {
constexpr int kMulRecursiveSizeNormal = 16;
constexpr int kSqrRecursiveSizeNormal = 16;
}  // namespace

// The product's sign is the XOR of the operand signs. The kernel is chosen by width: comba8 for
// two 8-word operands, schoolbook when either width is below 16 or the widths differ by more than
// one, and the recursive kernels otherwise.
int bn_mul(BigNum* r, const BigNum* a, const BigNum* b, BnCtx* ctx) {
  int al = a->width;
  int bl = b->width;
  if (al == 0 || bl == 0) {
    bignum_set_zero(r);
    return 1;
  }
  int ret = 0;
  bn_ctx_start(ctx);
  // The kernels write rr->d while still reading a->d and b->d, so an aliased output is built in a
  // context temporary and copied into r at the end.
  BigNum* rr = (a == r || b == r) ? bn_ctx_get(ctx) : r;
  BigNum* t = nullptr;
  if (rr == nullptr) goto err;
  rr->neg = a->neg ^ b->neg;
  {
    int i = al - bl;
    if (i == 0 && al == 8) {
      if (!bn_expand_words(rr, 16)) goto err;
      rr->width = 16;
      bn_mul_comba8(rr->d, a->d, b->d);
    } else if (al < kMulRecursiveSizeNormal || bl < kMulRecursiveSizeNormal || i < -1 || i > 1) {
      if (!bn_expand_words(rr, static_cast<size_t>(al + bl))) goto err;
      rr->width = al + bl;
      bn_mul_normal(rr->d, a->d, al, b->d, bl);
    } else {
      // j is a power of two derived from the larger width; any width above j is passed to the
      // kernel as an excess of al-j or bl-j words.
      int j = 1 << (bn_word_bits(static_cast<BN_ULONG>(al > bl ? al : bl)) - 1);
      t = bn_ctx_get(ctx);
      if (t == nullptr) goto err;
      // If either operand exceeds j, the part-recursive kernel runs with 8j words of scratch and a
      // 4j-word output; otherwise the kernel gets 4j words of scratch and a 2j-word output.
      if (al > j || bl > j) {
        if (!bn_expand_words(t, static_cast<size_t>(j) * 8) ||
            !bn_expand_words(rr, static_cast<size_t>(j) * 4)) {
          goto err;
        }
        bn_mul_part_recursive(rr->d, a->d, b->d, j, al - j, bl - j, t->d);
      } else {
        if (!bn_expand_words(t, static_cast<size_t>(j) * 4) ||
            !bn_expand_words(rr, static_cast<size_t>(j) * 2)) {
          goto err;
        }
        bn_mul_recursive(rr->d, a->d, b->d, j, al - j, bl - j, t->d);
      }
    }
  }
  // Every path leaves the product width at al+bl; for comba8 this is the same 16 set above.
  rr->width = al + bl;
  if (r != rr && !bignum_copy(r, rr)) goto err;
  ret = 1;
// bn_ctx_end releases rr and t on both the success path and the failure path.
err:
  bn_ctx_end(ctx);
  return ret;
}

// Negative inputs are rejected with an error; any other input goes through bn_mul unchanged.
int bn_mul_ct(BigNum* r, const BigNum* a, const BigNum* b, BnCtx* ctx) {
  if (a->neg || b->neg) {
    BN_PUSH(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  return bn_mul(r, a, b, ctx);
}

int bn_sqr(BigNum* r, const BigNum* a, BnCtx* ctx) {
  int al = a->width;
  if (al == 0) {
    bignum_set_zero(r);
    return 1;
  }
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* rr = (a != r) ? r : bn_ctx_get(ctx);
  BigNum* tmp = bn_ctx_get(ctx);
  if (rr == nullptr || tmp == nullptr) goto err;
  {
    int max = 2 * al;
    if (!bn_expand_words(rr, static_cast<size_t>(max))) goto err;
    // Widths 4 and 8 use comba kernels. Other widths below 16 use schoolbook with 32 stack words
    // of scratch. Powers of two from 16 up take the recursive kernel with 4*al scratch words, and
    // every other width uses schoolbook with 2*al heap words.
    if (al == 4) {
      bn_sqr_comba4(rr->d, a->d);
    } else if (al == 8) {
      bn_sqr_comba8(rr->d, a->d);
    } else if (al < kSqrRecursiveSizeNormal) {
      BN_ULONG t[kSqrRecursiveSizeNormal * 2];
      bn_sqr_normal(rr->d, a->d, al, t);
      // The stack scratch holds partial products of a, so it is wiped before it goes out of scope.
      internal::bn_cleanse(t, sizeof(t));
    } else if ((al & (al - 1)) == 0) {
      if (!bn_expand_words(tmp, static_cast<size_t>(al) * 4)) goto err;
      bn_sqr_recursive(rr->d, a->d, al, tmp->d);
    } else {
      if (!bn_expand_words(tmp, static_cast<size_t>(max))) goto err;
      bn_sqr_normal(rr->d, a->d, al, tmp->d);
    }
    // A square is never negative, so the sign is cleared whatever a's sign was.
    rr->neg = 0;
    rr->width = max;
  }
  if (rr != r && !bignum_copy(r, rr)) goto err;
  ret = 1;
err:
  bn_ctx_end(ctx);
  return ret;
}

int bn_mul_word(BigNum* a, BN_ULONG w) {
  // Zero stays zero for any w, and a zero multiplier zeroes a.
  if (a->width == 0) return 1;
  if (w == 0) {
    bignum_set_zero(a);
    return 1;
  }
  // The word returned by the in-place multiply is placed as a new top word when it is nonzero,
  // which grows the width by one.
  BN_ULONG ll = bn_mul_words(a->d, a->d, static_cast<size_t>(a->width), w);
  if (ll) {
    if (!bn_expand_words(a, static_cast<size_t>(a->width) + 1)) return 0;
    a->d[a->width++] = ll;
  }
  return 1;
}

}  // namespace crypto
