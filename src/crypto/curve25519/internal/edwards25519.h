#pragma once
// The Edwards25519 group (-x^2 + y^2 = 1 + d x^2 y^2) in the point forms of the addition
// formulas: projective (P2), extended (P3), completed (P1P1), affine precomputed (y + x, y - x,
// 2 d x y) and cached (Y + X, Y - X, Z, 2 d T).

#include <cstdint>

#include "crypto/curve25519/internal/fe51.h"

namespace crypto::ed25519_internal {

using fe25519::Fe;

struct P2 {
  Fe X, Y, Z;
};
struct P3 {
  Fe X, Y, Z, T;
};
struct P1P1 {
  Fe X, Y, Z, T;
};
using Precomp = Curve25519PrecompPoint;
struct Cached {
  Fe YplusX, YminusX, Z, T2d;
};

void p3_identity(P3* h);
void p3_to_cached(Cached* r, const P3* p);
void p3_to_p2(P2* r, const P3* p);
void p1p1_to_p2(P2* r, const P1P1* p);
void p1p1_to_p3(P3* r, const P1P1* p);
void p2_dbl(P1P1* r, const P2* p);
void p3_dbl(P1P1* r, const P3* p);
void add(P1P1* r, const P3* p, const Cached* q);
void sub(P1P1* r, const P3* p, const Cached* q);
void madd(P1P1* r, const P3* p, const Precomp* q);
void msub(P1P1* r, const P3* p, const Precomp* q);

// h = a * B for a 32-byte little-endian scalar with a[31] <= 127 (constant time).
void base_mult(P3* h, const uint8_t a[32]);
// r = a * A + b * B (variable time: public scalars and point).
void double_scalar_mult_vartime(P2* r, const uint8_t a[32], const P3* A, const uint8_t b[32]);

// Canonical 32-byte encoding (y with the sign of x in bit 255).
void p2_to_bytes(uint8_t s[32], const P2* h);
void p3_to_bytes(uint8_t s[32], const P3* h);
// Decodes leniently: y >= p is taken mod p, x = 0 with the sign bit set is accepted. 0 when y has
// no matching x (variable time: public points).
int p3_from_bytes_vartime(P3* h, const uint8_t s[32]);

// Scalars modulo L = 2^252 + 27742317777372353535851937790883648493, little-endian.
// s[0..31] = s[0..63] mod L (bytes 32..63 left as they were).
void scalar_reduce(uint8_t s[64]);
// out = (a b + c) mod L.
void scalar_mul_add(uint8_t out[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]);

}  // namespace crypto::ed25519_internal
