// Small pieces the finite-field families (DH and DSA) share in their implementations, kept with
// the bignum library that both link so that neither reaches into the other's internals.

#pragma once

#include "crypto/bn/bignum.h"

namespace crypto::ffc {

// A scratch bignum context released on every path.
struct Scratch {
  BnCtx* ctx = bn_ctx_new();
  ~Scratch() { bn_ctx_free(ctx); }
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

inline bool positive(const BigNum* v) { return !BN_is_negative(v) && !BN_is_zero(v); }

}  // namespace crypto::ffc
