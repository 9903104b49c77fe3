#pragma once
// The P-384 / P-521 field-method record shape and the odd-multiples table built through it, and
// signed selection from a table of Jacobian points.

#include <cstddef>
#include <cstdint>

#include "crypto/ec/ec_mont.h"
#include "crypto/ec/ec_tables.h"

namespace crypto {

using NistpLimb = uint32_t;

// A field-method record of a NIST curve on 32-bit limbs (members in record order).
struct NistpFieldMethod {
  uint64_t felem_num_limbs;  // 12 for P-384, 19 for P-521
  uint64_t felem_num_bits;   // 384, 521
  void (*felem_add)(NistpLimb* out, const NistpLimb* a, const NistpLimb* b);
  void (*felem_sub)(NistpLimb* out, const NistpLimb* a, const NistpLimb* b);
  void (*felem_mul)(NistpLimb* out, const NistpLimb* a, const NistpLimb* b);
  void (*felem_sqr)(NistpLimb* out, const NistpLimb* a);
  void (*felem_neg)(NistpLimb* out, const NistpLimb* a);
  NistpLimb (*felem_nonzero)(const NistpLimb* a);
  const NistpLimb* felem_one;
  void (*point_double)(NistpLimb* x3, NistpLimb* y3, NistpLimb* z3, const NistpLimb* x1,
                       const NistpLimb* y1, const NistpLimb* z1);
  void (*point_add)(NistpLimb* x3, NistpLimb* y3, NistpLimb* z3, const NistpLimb* x1,
                    const NistpLimb* y1, const NistpLimb* z1, int mixed, const NistpLimb* x2,
                    const NistpLimb* y2, const NistpLimb* z2);
  const NistpLimb* base_point_table;
};

// The two process-wide records. Fill them only through the _get functions (once, on first use).
extern NistpFieldMethod p384_field_method;
extern NistpFieldMethod p521_field_method;
void p384_field_method_init();
void p521_field_method_init();
const NistpFieldMethod* p384_field_method_get();
const NistpFieldMethod* p521_field_method_get();

// Jacobian doubling (dbl-2001-b, a = -3) and addition (add-2007-bl; mixed: P2 affine with
// z2 = felem_one) through a record; infinity (Z = 0) is handled, equal finite inputs double.
void nistp_jacobian_double(const NistpFieldMethod* record, NistpLimb* x3, NistpLimb* y3,
                           NistpLimb* z3, const NistpLimb* x1, const NistpLimb* y1,
                           const NistpLimb* z1);
void nistp_jacobian_add(const NistpFieldMethod* record, NistpLimb* x3, NistpLimb* y3, NistpLimb* z3,
                        const NistpLimb* x1, const NistpLimb* y1, const NistpLimb* z1, int mixed,
                        const NistpLimb* x2, const NistpLimb* y2, const NistpLimb* z2);
// Record members 10 and 11: fill the record once, then the shared formulas.
void p384_jacobian_double(NistpLimb* x3, NistpLimb* y3, NistpLimb* z3, const NistpLimb* x1,
                          const NistpLimb* y1, const NistpLimb* z1);
void p521_jacobian_double(NistpLimb* x3, NistpLimb* y3, NistpLimb* z3, const NistpLimb* x1,
                          const NistpLimb* y1, const NistpLimb* z1);
void p384_jacobian_add(NistpLimb* x3, NistpLimb* y3, NistpLimb* z3, const NistpLimb* x1,
                       const NistpLimb* y1, const NistpLimb* z1, int mixed, const NistpLimb* x2,
                       const NistpLimb* y2, const NistpLimb* z2);
void p521_jacobian_add(NistpLimb* x3, NistpLimb* y3, NistpLimb* z3, const NistpLimb* x1,
                       const NistpLimb* y1, const NistpLimb* z1, int mixed, const NistpLimb* x2,
                       const NistpLimb* y2, const NistpLimb* z2);

inline constexpr size_t SCALAR_MUL_TABLE_NUM_POINTS = 16;
inline constexpr size_t SCALAR_MUL_TABLE_MAX_NUM_FELEM_LIMBS = 912;  // 16 * 3 * 19

// Entry k (3 * felem_num_limbs limbs: X, Y, Z) of table = (2k + 1) * P, for k = 0 .. 15.
void nistp_odd_multiples_table(const NistpFieldMethod* record, NistpLimb* table, const NistpLimb* x,
                               const NistpLimb* y, const NistpLimb* z);

// out = digit * P from a table whose entry k is (2k + 1) * P; digit odd. Variable time: public
// digits only.
void wnaf_table_select(const EcMontGroup* group, EcJacobian* out, const EcJacobian* table,
                       int digit);

}  // namespace crypto
