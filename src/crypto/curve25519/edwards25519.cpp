// Edwards25519 point arithmetic, constant-time fixed-base multiplication over the generated
// table, variable-time double-scalar multiplication and the point encoding.
#include <cstring>

#include "crypto/core/mem.h"
#include "crypto/curve25519/internal/edwards25519.h"

namespace crypto {

// Fetches the entry for digit b of a row in constant time: all eight entries are read and masked
// in, whatever b is. Digit j in 1..8 takes entry j - 1, 0 leaves the identity set up below, and a
// negative digit gets the negated entry.
void curve25519_base_table_select(Curve25519PrecompPoint* t, int row, int8_t b) {
  using namespace fe25519;
  std::memset(t, 0, sizeof(*t));
  t->y_plus_x.v[0] = 1;
  t->y_minus_x.v[0] = 1;
  // negative is the sign bit of b and babs its absolute value: b = -3 gives negative = 1 and babs
  // = 3.
  const uint64_t negative = static_cast<uint64_t>(static_cast<uint8_t>(b)) >> 7;
  const uint64_t babs =
      static_cast<uint64_t>(static_cast<int64_t>(b) * (1 - 2 * static_cast<int64_t>(negative)));
  for (uint64_t j = 1; j <= 8; j++) {
    // (babs ^ j) - 1 wraps to a value with the top bit set only when babs equals j. babs = 3 with
    // j = 3 gives 1, while j = 4 gives 7 - 1 = 6 and so 0.
    const uint64_t eq = ((babs ^ j) - 1) >> 63;
    const Curve25519PrecompPoint& e = curve25519_base_table[row][j - 1];
    cmov(&t->y_plus_x, &e.y_plus_x, eq);
    cmov(&t->y_minus_x, &e.y_minus_x, eq);
    cmov(&t->two_d_xy, &e.two_d_xy, eq);
  }
  // -P = (y - x, y + x, -2 d x y).
  Fe minus_xy2d;
  neg(&minus_xy2d, &t->two_d_xy);
  cswap(&t->y_plus_x, &t->y_minus_x, negative);
  cmov(&t->two_d_xy, &minus_xy2d, negative);
}

namespace ed25519_internal {

using namespace fe25519;

namespace {

const Fe kD2 = {
    {0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};
const Fe kD = {
    {0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
const Fe kSqrtM1 = {
    {0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};

}  // namespace

void p3_identity(P3* h) {
  zero(&h->X);
  one(&h->Y);
  one(&h->Z);
  zero(&h->T);
}

void p3_to_cached(Cached* r, const P3* p) {
  fe25519::add(&r->YplusX, &p->Y, &p->X);
  fe25519::sub(&r->YminusX, &p->Y, &p->X);
  r->Z = p->Z;
  mul(&r->T2d, &p->T, &kD2);
}

void p3_to_p2(P2* r, const P3* p) {
  r->X = p->X;
  r->Y = p->Y;
  r->Z = p->Z;
}

void p1p1_to_p2(P2* r, const P1P1* p) {
  mul(&r->X, &p->X, &p->T);
  mul(&r->Y, &p->Y, &p->Z);
  mul(&r->Z, &p->Z, &p->T);
}

// A completed point (X : Z, Y : T) becomes extended by cross products; p1p1_to_p2 skips the fourth
// product when T is not needed next.
void p1p1_to_p3(P3* r, const P1P1* p) {
  mul(&r->X, &p->X, &p->T);
  mul(&r->Y, &p->Y, &p->Z);
  mul(&r->Z, &p->Z, &p->T);
  mul(&r->T, &p->X, &p->Y);
}

// Doubling reads only X, Y and Z, so a P2 input suffices, and chains of doublings stay in P2 until
// an addition needs P3.
void p2_dbl(P1P1* r, const P2* p) {
  Fe t0;
  sqr(&r->X, &p->X);
  sqr(&r->Z, &p->Y);
  sqr(&r->T, &p->Z);
  fe25519::add(&r->T, &r->T, &r->T);
  fe25519::add(&r->Y, &p->X, &p->Y);
  sqr(&t0, &r->Y);
  fe25519::add(&r->Y, &r->Z, &r->X);
  fe25519::sub(&r->Z, &r->Z, &r->X);
  fe25519::sub(&r->X, &t0, &r->Y);
  fe25519::sub(&r->T, &r->T, &r->Z);
}

void p3_dbl(P1P1* r, const P3* p) {
  P2 q;
  p3_to_p2(&q, p);
  p2_dbl(r, &q);
}

void add(P1P1* r, const P3* p, const Cached* q) {
  Fe t0;
  fe25519::add(&r->X, &p->Y, &p->X);
  fe25519::sub(&r->Y, &p->Y, &p->X);
  mul(&r->Z, &r->X, &q->YplusX);
  mul(&r->Y, &r->Y, &q->YminusX);
  mul(&r->T, &q->T2d, &p->T);
  mul(&r->X, &p->Z, &q->Z);
  fe25519::add(&t0, &r->X, &r->X);
  fe25519::sub(&r->X, &r->Z, &r->Y);
  fe25519::add(&r->Y, &r->Z, &r->Y);
  fe25519::add(&r->Z, &t0, &r->T);
  fe25519::sub(&r->T, &t0, &r->T);
}

// Adds the negation of q: negating swaps Y + X with Y - X and flips the sign of 2 d T, so the two
// factors trade places and the final Z and T steps swap add and sub.
void sub(P1P1* r, const P3* p, const Cached* q) {
  Fe t0;
  fe25519::add(&r->X, &p->Y, &p->X);
  fe25519::sub(&r->Y, &p->Y, &p->X);
  mul(&r->Z, &r->X, &q->YminusX);
  mul(&r->Y, &r->Y, &q->YplusX);
  mul(&r->T, &q->T2d, &p->T);
  mul(&r->X, &p->Z, &q->Z);
  fe25519::add(&t0, &r->X, &r->X);
  fe25519::sub(&r->X, &r->Z, &r->Y);
  fe25519::add(&r->Y, &r->Z, &r->Y);
  fe25519::sub(&r->Z, &t0, &r->T);
  fe25519::add(&r->T, &t0, &r->T);
}

// The precomputed point has Z = 1, so the Z product of add becomes just 2 Z of p.
void madd(P1P1* r, const P3* p, const Precomp* q) {
  Fe t0;
  fe25519::add(&r->X, &p->Y, &p->X);
  fe25519::sub(&r->Y, &p->Y, &p->X);
  mul(&r->Z, &r->X, &q->y_plus_x);
  mul(&r->Y, &r->Y, &q->y_minus_x);
  mul(&r->T, &q->two_d_xy, &p->T);
  fe25519::add(&t0, &p->Z, &p->Z);
  fe25519::sub(&r->X, &r->Z, &r->Y);
  fe25519::add(&r->Y, &r->Z, &r->Y);
  fe25519::add(&r->Z, &t0, &r->T);
  fe25519::sub(&r->T, &t0, &r->T);
}

void msub(P1P1* r, const P3* p, const Precomp* q) {
  Fe t0;
  fe25519::add(&r->X, &p->Y, &p->X);
  fe25519::sub(&r->Y, &p->Y, &p->X);
  mul(&r->Z, &r->X, &q->y_minus_x);
  mul(&r->Y, &r->Y, &q->y_plus_x);
  mul(&r->T, &q->two_d_xy, &p->T);
  fe25519::add(&t0, &p->Z, &p->Z);
  fe25519::sub(&r->X, &r->Z, &r->Y);
  fe25519::add(&r->Y, &r->Z, &r->Y);
  fe25519::sub(&r->Z, &t0, &r->T);
  fe25519::add(&r->T, &t0, &r->T);
}

void base_mult(P3* h, const uint8_t a[32]) {
  // 64 signed radix-16 digits in -8 .. 8.
  int8_t e[64];
  for (int i = 0; i < 32; i++) {
    e[2 * i] = static_cast<int8_t>(a[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>((a[i] >> 4) & 15);
  }
  int8_t carry = 0;
  // Recodes each nibble 0..15 into -8..7, carrying into the next: nibble 12 becomes 12 - 16 = -4
  // and carries 1. a[31] <= 127 keeps the top nibble at most 7, so e[63] ends at most 8.
  for (int i = 0; i < 63; i++) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    carry = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - (carry << 4));
  }
  e[63] = static_cast<int8_t>(e[63] + carry);

  P1P1 r;
  P2 s;
  Precomp t;
  p3_identity(h);
  // The odd digits are summed first. Four doublings then multiply that sum by 16 before the even
  // digits of the same rows are added, so each odd digit weighs 16 times its even neighbour.
  for (int i = 1; i < 64; i += 2) {
    curve25519_base_table_select(&t, i / 2, e[i]);
    madd(&r, h, &t);
    p1p1_to_p3(h, &r);
  }
  p3_dbl(&r, h);
  p1p1_to_p2(&s, &r);
  p2_dbl(&r, &s);
  p1p1_to_p2(&s, &r);
  p2_dbl(&r, &s);
  p1p1_to_p2(&s, &r);
  p2_dbl(&r, &s);
  p1p1_to_p3(h, &r);
  for (int i = 0; i < 64; i += 2) {
    curve25519_base_table_select(&t, i / 2, e[i]);
    madd(&r, h, &t);
    p1p1_to_p3(h, &r);
  }
  mem_cleanse(e, sizeof(e));
  mem_cleanse(&r, sizeof(r));
  mem_cleanse(&s, sizeof(s));
  mem_cleanse(&t, sizeof(t));
}

namespace {

// B, 3B, 5B, ..., 15B in precomputed form, built once.
struct OddBaseMultiples {
  Precomp p[8];
  OddBaseMultiples() {
    P3 b, b2, cur;
    static const uint8_t kOne[32] = {1};
    // The scalar 1 yields B. Each step stores cur in affine form, with Z inverted away as madd
    // expects, and then adds 2B, walking B, 3B, ..., 15B.
    base_mult(&b, kOne);
    P1P1 t;
    p3_dbl(&t, &b);
    p1p1_to_p3(&b2, &t);
    Cached c2;
    p3_to_cached(&c2, &b2);
    cur = b;
    for (int i = 0; i < 8; i++) {
      Fe zinv, x, y, xy;
      invert(&zinv, &cur.Z);
      mul(&x, &cur.X, &zinv);
      mul(&y, &cur.Y, &zinv);
      fe25519::add(&p[i].y_plus_x, &y, &x);
      carry(&p[i].y_plus_x);
      fe25519::sub(&p[i].y_minus_x, &y, &x);
      mul(&xy, &x, &y);
      mul(&p[i].two_d_xy, &xy, &kD2);
      ed25519_internal::add(&t, &cur, &c2);
      p1p1_to_p3(&cur, &t);
    }
  }
};

const OddBaseMultiples& odd_base_multiples() {
  // A function-local static is initialized exactly once, on first use, even across threads.
  static const OddBaseMultiples table;
  return table;
}

}  // namespace

void double_scalar_mult_vartime(P2* r, const uint8_t a[32], const P3* A, const uint8_t b[32]) {
  int8_t aslide[256], bslide[256];
  curve25519_slide_recode(aslide, a);
  curve25519_slide_recode(bslide, b);
  const Precomp* Bi = odd_base_multiples().p;
  Cached Ai[8];
  P1P1 t;
  P3 u, A2;
  p3_to_cached(&Ai[0], A);
  p3_dbl(&t, A);
  p1p1_to_p3(&A2, &t);
  // Ai[i] = (2 i + 1) A, built by adding 2A each step, so an odd digit d picks Ai[d / 2]: d = 5
  // adds Ai[2] = 5A, and d = -5 subtracts it.
  for (int i = 0; i < 7; i++) {
    add(&t, &A2, &Ai[i]);
    p1p1_to_p3(&u, &t);
    p3_to_cached(&Ai[i + 1], &u);
  }
  zero(&r->X);
  one(&r->Y);
  one(&r->Z);
  int i = 255;
  while (i >= 0 && aslide[i] == 0 && bslide[i] == 0) i--;
  for (; i >= 0; i--) {
    p2_dbl(&t, r);
    if (aslide[i] > 0) {
      p1p1_to_p3(&u, &t);
      add(&t, &u, &Ai[aslide[i] / 2]);
    } else if (aslide[i] < 0) {
      p1p1_to_p3(&u, &t);
      sub(&t, &u, &Ai[(-aslide[i]) / 2]);
    }
    if (bslide[i] > 0) {
      p1p1_to_p3(&u, &t);
      madd(&t, &u, &Bi[bslide[i] / 2]);
    } else if (bslide[i] < 0) {
      p1p1_to_p3(&u, &t);
      msub(&t, &u, &Bi[(-bslide[i]) / 2]);
    }
    p1p1_to_p2(r, &t);
  }
}

void p2_to_bytes(uint8_t s[32], const P2* h) {
  Fe recip, x, y;
  invert(&recip, &h->Z);
  mul(&x, &h->X, &recip);
  mul(&y, &h->Y, &recip);
  to_bytes(s, &y);
  // to_bytes gives a canonical y, so bit 255 is clear before the sign of x, its low bit, is put
  // there.
  s[31] ^= static_cast<uint8_t>(is_negative(&x) << 7);
}

void p3_to_bytes(uint8_t s[32], const P3* h) {
  P2 p;
  p3_to_p2(&p, h);
  p2_to_bytes(s, &p);
}

int p3_from_bytes_vartime(P3* h, const uint8_t s[32]) {
  // x = u (u v)^((p - 5) / 8) for u = y^2 - 1, v = d y^2 + 1: a root of u / v up to a fourth root
  // of unity, fixed below by sqrt(-1) and the sign bit.
  Fe u, v, uv, vxx, check;
  from_bytes(&h->Y, s);
  one(&h->Z);
  sqr(&u, &h->Y);
  mul(&v, &u, &kD);
  fe25519::sub(&u, &u, &h->Z);  // y^2 - 1
  fe25519::add(&v, &v, &h->Z);  // d y^2 + 1
  mul(&uv, &u, &v);
  pow22523(&h->X, &uv);
  mul(&h->X, &h->X, &u);
  sqr(&vxx, &h->X);
  mul(&vxx, &vxx, &v);
  fe25519::sub(&check, &vxx, &u);
  // If v x^2 = u, x is already a root; if v x^2 = -u, multiplying by sqrt(-1) gives one; otherwise
  // y has no point.
  if (!is_zero(&check)) {
    fe25519::add(&check, &vxx, &u);
    if (!is_zero(&check)) return 0;
    mul(&h->X, &h->X, &kSqrtM1);
  }
  // Negating 0 keeps 0, which is how x = 0 with the sign bit set is accepted.
  if (is_negative(&h->X) != (s[31] >> 7)) neg(&h->X, &h->X);
  mul(&h->T, &h->X, &h->Y);
  return 1;
}

}  // namespace ed25519_internal
}  // namespace crypto
