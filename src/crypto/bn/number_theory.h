#pragma once
// Greatest common divisors, modular inverses, the Jacobi symbol and square roots modulo a prime.
// The _ct forms take time independent of the values (widths are public); the others serve
// public values only.

#include "crypto/bn/bignum.h"
#include "crypto/bn/mont.h"

namespace crypto {

int bn_gcd_ct(BigNum* r, unsigned* shift, const BigNum* x, const BigNum* y, BnCtx* ctx);
int bn_gcd(BigNum* r, const BigNum* a, const BigNum* b, BnCtx* ctx);

// out = a^-1 mod n; a new heap number when out is nullptr. Returns out, or nullptr.
BigNum* bn_mod_inverse(BigNum* out, const BigNum* a, const BigNum* n, BnCtx* ctx);
int bn_mod_inverse_odd(BigNum* out, int* no_inverse, const BigNum* a, const BigNum* n, BnCtx* ctx);
int bn_mod_inverse_ct(BigNum* r, int* no_inverse, const BigNum* a, const BigNum* n, BnCtx* ctx);
int bn_mod_inverse_prime(BigNum* out, const BigNum* a, const BigNum* p, BnCtx* ctx,
                         const MontCtx* mont_p);

// (a/b) as -1, 0 or 1 for odd positive b; -2 on error.
int bn_jacobi(const BigNum* a, const BigNum* b, BnCtx* ctx);

// A square root of a modulo the prime p, into in (or a new heap number); nullptr on failure.
BigNum* bn_mod_sqrt(BigNum* in, const BigNum* a, const BigNum* p, BnCtx* ctx);

}  // namespace crypto
