#pragma once
// Point arithmetic and scalar multiplication shared by the P-384 and P-521 methods, for
// short-Weierstrass curves with a = -3. The code never looks inside a field element: it only
// passes limb arrays to the curve's operations, copies them and selects between them under masks.
//
// Points are three separate limb arrays (Jacobian X, Y, Z; Z = 0 is the point at infinity). Limbs
// are 64-bit words here; what they mean is the curve's business.

#include <cstddef>
#include <cstdint>

#include "crypto/ec/ec_mont.h"

namespace crypto {

using NistpLimb = uint64_t;

// The per-curve record of field operations. Every operation accepts an output that aliases any
// input.
struct NistpCurveOps {
  size_t felem_num_limbs;  // at most 9
  size_t felem_num_bits;   // bit length of p; scalars are recoded over this many bits
  void (*felem_add)(NistpLimb* out, const NistpLimb* a, const NistpLimb* b);
  void (*felem_sub)(NistpLimb* out, const NistpLimb* a, const NistpLimb* b);
  void (*felem_mul)(NistpLimb* out, const NistpLimb* a, const NistpLimb* b);
  void (*felem_sqr)(NistpLimb* out, const NistpLimb* a);
  void (*felem_neg)(NistpLimb* out, const NistpLimb* a);
  // All ones when a represents a non-zero value, else 0.
  NistpLimb (*felem_nz)(const NistpLimb* a);
  const NistpLimb* felem_one;
  // Rows of 16 affine points: entry k of row r is (2k + 1) 2^(20 r) G, x then y.
  const NistpLimb* scalar_mul_base_table;
};

inline constexpr size_t NISTP_MAX_LIMBS = 9;
inline constexpr size_t NISTP_TABLE_POINTS = 16;

void ec_nistp_point_double(const NistpCurveOps* ctx, NistpLimb* x_out, NistpLimb* y_out,
                           NistpLimb* z_out, const NistpLimb* x_in, const NistpLimb* y_in,
                           const NistpLimb* z_in);
// Complete addition: equal inputs double, either input may be infinity. A non-zero `mixed` says
// z2 is the curve's one. Outputs may alias point 1.
void ec_nistp_point_add(const NistpCurveOps* ctx, NistpLimb* x3, NistpLimb* y3, NistpLimb* z3,
                        const NistpLimb* x1, const NistpLimb* y1, const NistpLimb* z1, int mixed,
                        const NistpLimb* x2, const NistpLimb* y2, const NistpLimb* z2);
// The odd-multiples table of P: entry k (3 felem_num_limbs limbs, X then Y then Z) is (2k + 1) P,
// k = 0 .. 15. A fixed sequence of one doubling and fifteen additions, whatever P is.
void ec_nistp_generate_table(const NistpCurveOps* ctx, NistpLimb* table, const NistpLimb* x,
                             const NistpLimb* y, const NistpLimb* z);
// k P, constant time in k and P. The scalar is below 2^felem_num_bits.
void ec_nistp_scalar_mul(const NistpCurveOps* ctx, NistpLimb* x_out, NistpLimb* y_out,
                         NistpLimb* z_out, const NistpLimb* x_p, const NistpLimb* y_p,
                         const NistpLimb* z_p, const EcScalar* scalar);
// k G from the base table, constant time in k.
void ec_nistp_scalar_mul_base(const NistpCurveOps* ctx, NistpLimb* x_out, NistpLimb* y_out,
                              NistpLimb* z_out, const EcScalar* scalar);
// g G + p P for public scalars (variable time). Writes nothing when both scalars are zero:
// callers zero the outputs first.
void ec_nistp_scalar_mul_public(const NistpCurveOps* ctx, NistpLimb* x_out, NistpLimb* y_out,
                                NistpLimb* z_out, const EcScalar* g_scalar, const NistpLimb* x_p,
                                const NistpLimb* y_p, const NistpLimb* z_p,
                                const EcScalar* p_scalar);
// Regular signed recoding: ceil(bits / w) odd digits in [-(2^w - 1), 2^w - 1] with
// sum out[i] 2^(w i) = k | 1.
void ec_nistp_scalar_rwnaf(int16_t* out, size_t window_size, const EcScalar* scalar,
                           size_t scalar_bits);
// out = cond != 0 ? nz : z, constant time; out may alias either source.
void ec_nistp_cmovznz(NistpLimb* out, size_t num_limbs, NistpLimb cond, const NistpLimb* z,
                      const NistpLimb* nz);

// The curve methods (group switch) and their field arithmetic, exposed for the tests.
struct EcFastOps;
const EcFastOps* p384_fast_ops();
const EcFastOps* p521_fast_ops();

// P-521 field: 9 limbs of 58 bits (the top one 57), value sum a[i] 2^(58 i) mod 2^521 - 1.
// Results keep every limb below 2^width + 2^14; zero is all-zero limbs or the limbs of p.
void p521_felem_add(NistpLimb* out, const NistpLimb* a, const NistpLimb* b);
void p521_felem_sub(NistpLimb* out, const NistpLimb* a, const NistpLimb* b);
void p521_felem_neg(NistpLimb* out, const NistpLimb* a);
void p521_felem_mul(NistpLimb* out, const NistpLimb* a, const NistpLimb* b);
void p521_felem_sqr(NistpLimb* out, const NistpLimb* a);
NistpLimb p521_felem_nz(const NistpLimb* a);
void p521_felem_inv(NistpLimb* out, const NistpLimb* a);
// Plain canonical values as 9 little-endian words (below 2^521).
void p521_from_words(NistpLimb* out, const BN_ULONG* in);
void p521_to_words(BN_ULONG* out, const NistpLimb* in);
// The doubling and the (non-mixed) addition as the P-521 multiplications run them, on X, Y, Z
// of 9 limbs each; they take and give limbs below 2^59 + 2^13 (the top one below 2^58 + 2^57 +
// 2^12). out may alias the inputs.
void p521_point_double_direct(NistpLimb* out, const NistpLimb* in);
void p521_point_add_direct(NistpLimb* out, const NistpLimb* a, const NistpLimb* b);

const NistpCurveOps* ec_nistp_p384_ops(const MontCtx* field);
const NistpCurveOps* ec_nistp_p521_ops();

extern const NistpLimb p384_base_table[20 * 16 * 2 * 6];
extern const NistpLimb p521_base_table[27 * 16 * 2 * 9];

}  // namespace crypto
