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
// The low out_len bytes of little-endian words, big-endian; no check on the dropped high bytes
// (widths are public, values may be secret).
inline void words_to_be_bytes(uint8_t* out, size_t out_len, const BN_ULONG* in) {
  for (size_t i = 0; i < out_len; i++) {
    out[out_len - 1 - i] = static_cast<uint8_t>(in[i / 8] >> (8 * (i % 8)));
  }
}

// x^3 + a x + b.
void curve_rhs(const EcGroup* g, EcFelem* rhs, const EcFelem* x);

// Width-`width` non-adjacent form of a public scalar of `words` words (at most EC_MAX_WORDS):
// out[0 .. bits] zero or odd digits in -(2^(width-1) - 1) .. 2^(width-1) - 1. Variable time.
void wnaf(int8_t* out, const EcScalar* k, size_t words, size_t bits, int width);

}  // namespace crypto::ec_internal

namespace crypto {
// The P-256 fast paths (dispatched per call).
const EcFastOps* p256_fast_ops();
}  // namespace crypto
