#pragma once
// Fixed-width Montgomery arithmetic for curves: values of at most 9 words (576 bits) modulo a
// prime held in a MontCtx, with no heap allocation and no scratch context, and the Jacobian point
// operations of the generic Montgomery-field curve method. All of it is constant time in the
// values; bn_mod_exp_mont_small's time depends on its (public) exponent only.
//
// The curve code's group record provides the EcMontGroup view below: the fields these routines
// read from a group.

#include <cstddef>
#include <cstdint>

#include "crypto/bn/bignum.h"
#include "crypto/bn/mont.h"

namespace crypto {

inline constexpr int EC_MAX_WORDS = 9;

// A field element: the first w words (the field's width) are used, in Montgomery form.
struct EcFelem {
  BN_ULONG words[EC_MAX_WORDS];
};
// (X/Z^2, Y/Z^3); Z = 0 is the point at infinity.
struct EcJacobian {
  EcFelem X, Y, Z;
};
struct EcAffine {
  EcFelem X, Y;
};

struct EcMontGroup;
// The part of a curve method table these routines call: slot 1 converts Jacobian points to
// affine in a batch (1, or 0 on failure such as a point at infinity).
struct EcMontMethod {
  int (*jacobian_to_affine_batch)(const EcMontGroup* group, EcAffine* out, const EcJacobian* in,
                                  size_t count);
};

struct EcMontGroup {
  const EcMontMethod* meth;
  const MontCtx* order;  // its N gives the scalar width and bit length
  const MontCtx* field;  // p, RR, n0; N.width is the field-element width w <= 9
  EcFelem a;             // the curve coefficient a in Montgomery form
  int a_is_minus3;
};

// A scalar: little-endian words of the order's width.
struct EcScalar {
  BN_ULONG words[EC_MAX_WORDS];
};

// ---- Small-modulus Montgomery routines (w <= 9; a size mismatch ends the process) ------------
void bn_from_mont_small(BN_ULONG* r, size_t num_r, const BN_ULONG* a, size_t num_a,
                        const MontCtx* mont);
void bn_mod_mul_mont_small(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, size_t num,
                           const MontCtx* mont);
void bn_mod_exp_mont_small(BN_ULONG* r, const BN_ULONG* a, size_t num, const BN_ULONG* p,
                           size_t num_p, const MontCtx* mont);
void bn_mod_inverse_prime_small(BN_ULONG* r, const BN_ULONG* a, size_t num, const MontCtx* mont);

// ---- Curve method slots ----------------------------------------------------------------------
void ec_point_add_jacobian(const EcMontGroup* group, EcJacobian* r, const EcJacobian* a,
                           const EcJacobian* b);
void ec_point_double_jacobian(const EcMontGroup* group, EcJacobian* r, const EcJacobian* a);
void ec_mont_point_mul(const EcMontGroup* group, EcJacobian* r, const EcJacobian* p,
                       const EcScalar* scalar);
// The comb table of p: entry k - 1 is the sum over the set bits t of k of 2^(t * stride) * p.
int ec_mont_init_precomp(const EcMontGroup* group, EcAffine out[31], const EcJacobian* p);
void ec_mont_felem_mul(const EcMontGroup* group, EcFelem* r, const EcFelem* a, const EcFelem* b);
void ec_mont_felem_sqr(const EcMontGroup* group, EcFelem* r, const EcFelem* a);
void ec_mont_felem_exp(const EcMontGroup* group, EcFelem* r, const EcFelem* a, const BN_ULONG* exp,
                       size_t num_exp);
int ec_mont_felem_from_bytes(const EcMontGroup* group, EcFelem* r, const uint8_t* in, size_t len);
void ec_mont_felem_to_bytes(const EcMontGroup* group, uint8_t* out, size_t* out_len,
                            const EcFelem* in);
void ec_mont_felem_reduce(const EcMontGroup* group, EcFelem* r, const BN_ULONG* words, size_t num);

// ---- Field helpers the point formulas use (constant time) --------------------------------------
void ec_felem_add(const EcMontGroup* group, EcFelem* r, const EcFelem* a, const EcFelem* b);
void ec_felem_sub(const EcMontGroup* group, EcFelem* r, const EcFelem* a, const EcFelem* b);
void ec_felem_neg(const EcMontGroup* group, EcFelem* r, const EcFelem* a);
BN_ULONG ec_felem_non_zero_mask(const EcMontGroup* group, const EcFelem* a);
int ec_mont_comb_stride(const EcMontGroup* group);

}  // namespace crypto
