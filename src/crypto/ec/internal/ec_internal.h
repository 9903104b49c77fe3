#pragma once
// Field helpers shared by the curve sources only.

#include "crypto/ec/ec.h"

namespace crypto::ec_internal {

void felem_one(const EcGroup* g, EcFelem* out);
// Fermat inversion (constant time; zero maps to zero).
void felem_inv(const EcGroup* g, EcFelem* out, const EcFelem* a);
bool felem_equal(const EcGroup* g, const EcFelem* a, const EcFelem* b);
// Affine coordinates in Montgomery form of a finite point; y may be nullptr.
void to_affine(const EcGroup* g, EcFelem* x, EcFelem* y, const EcJacobian* p);
// x^3 + a x + b.
void curve_rhs(const EcGroup* g, EcFelem* rhs, const EcFelem* x);

}  // namespace crypto::ec_internal

namespace crypto {
// The P-256 fast paths (dispatched per call).
const EcFastOps* p256_fast_ops();
}  // namespace crypto
