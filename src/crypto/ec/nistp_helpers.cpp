// The odd-multiples table of a NIST-curve point through its field-method record, and signed
// selection from a table of generic Jacobian points.
#include <cstring>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/ec/nistp.h"

namespace crypto {

// Entry k takes 3n limbs (X, Y, Z) at offset 3kn.
void nistp_odd_multiples_table(const NistpFieldMethod* record, NistpLimb* table, const NistpLimb* x,
                               const NistpLimb* y, const NistpLimb* z) {
  size_t n = record->felem_num_limbs;
  // 16 * 3 * n is 576 for P-384 and 912 for P-521, the maximum.
  BN_CHECK(SCALAR_MUL_TABLE_NUM_POINTS * 3 * n <= SCALAR_MUL_TABLE_MAX_NUM_FELEM_LIMBS);
  std::memcpy(table, x, n * sizeof(NistpLimb));
  std::memcpy(table + n, y, n * sizeof(NistpLimb));
  std::memcpy(table + 2 * n, z, n * sizeof(NistpLimb));
  NistpLimb x2[19], y2[19], z2[19];  // 2P
  record->point_double(x2, y2, z2, table, table + n, table + 2 * n);
  // Each entry is the previous one plus 2P, so entry 2 = 3P + 2P = 5P. The add is non-mixed
  // because 2P carries its own Z.
  for (size_t i = 1; i < SCALAR_MUL_TABLE_NUM_POINTS; i++) {
    const NistpLimb* prev = table + (i - 1) * 3 * n;
    NistpLimb* cur = table + i * 3 * n;
    record->point_add(cur, cur + n, cur + 2 * n, prev, prev + n, prev + 2 * n, 0, x2, y2, z2);
  }
}

void wnaf_table_select(const EcMontGroup* group, EcJacobian* out, const EcJacobian* table,
                       int digit) {
  if (digit >= 0) {
    // For an odd digit d, d >> 1 is (d - 1) / 2, so digit 5 reads entry 2 = 5P.
    std::memcpy(out, &table[digit >> 1], sizeof(EcJacobian));
  } else {
    std::memcpy(out, &table[(-digit) >> 1], sizeof(EcJacobian));
    // Digit -5 reads 5P, and negating Y gives -5P.
    ec_felem_neg(group, &out->Y, &out->Y);
  }
}

}  // namespace crypto
