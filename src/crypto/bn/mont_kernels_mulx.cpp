// BMI2 (MULX) and ADX (ADCX/ADOX) Montgomery kernels.
#include <immintrin.h>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/mont_cios.h"
#include "crypto/bn/internal/mont_kernels.h"
#include "crypto/bn/internal/words.h"
#include "crypto/core/isa.h"

#define BN_TARGET_MULX CRYPTO_TARGET("bmi,bmi2,adx")

namespace crypto {

BN_TARGET_MULX int bn_mont_mul_words_4x_mulx(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp,
                                             const BN_ULONG* np, const BN_ULONG* k0, size_t num) {
  alignas(128) BN_ULONG t[kMontMaxWords + 2];
  internal::mont_mul_fused(rp, ap, bp, np, k0[0], num, t);
  internal::bn_cleanse(t, (num + 2) * sizeof(BN_ULONG));
  return 1;
}

namespace internal {

BN_TARGET_MULX void bn_sqr_words_mulx(BN_ULONG* r, const BN_ULONG* a, size_t num) {
  sqr_words_fused(r, a, num);
}

}  // namespace internal
}  // namespace crypto
