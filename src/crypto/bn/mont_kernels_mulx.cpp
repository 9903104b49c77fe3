// BMI2 (MULX) and ADX (ADCX/ADOX) Montgomery kernels.
#include <immintrin.h>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/mont_kernels.h"
#include "crypto/bn/internal/words.h"
#include "crypto/core/isa.h"

#define BN_TARGET_MULX CRYPTO_TARGET("bmi,bmi2,adx")

namespace crypto {

namespace {

using ull = unsigned long long;

// t[0..num] += a * b with the products from MULX and two carry chains: the low halves go into
// t[j] on one chain and the high halves into t[j + 1] on the other. Returns the carry out of
// t[num].
BN_TARGET_MULX inline BN_ULONG mul_add_row(BN_ULONG* t, const BN_ULONG* a, BN_ULONG b, size_t num) {
  unsigned char cf = 0, of = 0;
  ull hi_prev = 0;
  for (size_t j = 0; j < num; j++) {
    ull hi;
    ull lo = _mulx_u64(a[j], b, &hi);
    ull tj = t[j];
    cf = _addcarryx_u64(cf, tj, lo, &tj);
    of = _addcarryx_u64(of, tj, hi_prev, &tj);
    t[j] = tj;
    hi_prev = hi;
  }
  ull top = t[num];
  ull out = 0;
  cf = _addcarryx_u64(cf, top, hi_prev, &top);
  of = _addcarryx_u64(of, top, 0, &top);
  t[num] = top;
  return static_cast<BN_ULONG>(cf) + of + out;
}

}  // namespace

BN_TARGET_MULX int bn_mont_mul_words_4x_mulx(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp,
                                             const BN_ULONG* np, const BN_ULONG* k0, size_t num) {
  alignas(128) BN_ULONG t[kMontMaxWords + 2];
  for (size_t j = 0; j < num + 2; j++) t[j] = 0;
  BN_ULONG n0 = k0[0];
  for (size_t i = 0; i < num; i++) {
    // t (num + 2 words) += a * b_i, then += m * n, then drop the zero low word.
    t[num + 1] += mul_add_row(t, ap, bp[i], num);
    BN_ULONG m = t[0] * n0;
    t[num + 1] += mul_add_row(t, np, m, num);
    for (size_t j = 0; j < num + 1; j++) t[j] = t[j + 1];
    t[num + 1] = 0;
  }
  BN_ULONG borrow = bn_sub_words(rp, t, np, num);
  BN_ULONG mask = t[num] - borrow;
  bn_select_words(rp, mask, t, rp, num);
  internal::bn_cleanse(t, (num + 2) * sizeof(BN_ULONG));
  return 1;
}

namespace internal {

BN_TARGET_MULX void bn_sqr_words_mulx(BN_ULONG* r, const BN_ULONG* a, size_t num) {
  size_t max = 2 * num;
  for (size_t i = 0; i < max; i++) r[i] = 0;
  // Cross products a_i * a_j (i < j) once.
  for (size_t i = 0; i + 1 < num; i++) {
    size_t len = num - i - 1;
    BN_ULONG* t = &r[2 * i + 1];
    // r[2i+1 .. 2i+1+len] += a[i+1..] * a[i]; the word at t[len] is still zero here.
    mul_add_row(t, &a[i + 1], a[i], len);
  }
  // Double, then add the diagonal squares.
  unsigned char c = 0;
  for (size_t i = 0; i < max; i++) {
    ull v = r[i];
    c = _addcarryx_u64(c, v, v, &v);
    r[i] = v;
  }
  c = 0;
  for (size_t i = 0; i < num; i++) {
    ull hi;
    ull lo = _mulx_u64(a[i], a[i], &hi);
    ull v0 = r[2 * i], v1 = r[2 * i + 1];
    c = _addcarryx_u64(c, v0, lo, &v0);
    c = _addcarryx_u64(c, v1, hi, &v1);
    r[2 * i] = v0;
    r[2 * i + 1] = v1;
  }
}

}  // namespace internal
}  // namespace crypto
