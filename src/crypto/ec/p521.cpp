// P-521 on its own field code: p = 2^521 - 1 in nine unsaturated 58-bit limbs (57 for the top
// one), where 2^521 = 1 folds the upper half of a product into the lower half with a doubling,
// so no separate reduction is needed. Every result keeps each limb below 2^width + 2^14 (a
// product splits its columns into 64-bit parts and carries once; sums and differences carry one
// step in parallel), so values stay below 2p, zero is all-zero limbs or the limbs of p, and
// products of such limbs fit 128-bit column sums. The group keeps its elements in the generic
// Montgomery form (x 2^576 = x 2^55 mod p); the entry points convert at the edges.
#include <cstring>
#include <mutex>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/core/err.h"
#include "crypto/ec/ec.h"
#include "crypto/ec/internal/ec_internal.h"
#include "crypto/ec/internal/ec_nistp.h"
#include "crypto/ec/internal/ec_nistp_impl.h"

namespace crypto {

namespace {

using u128 = unsigned __int128;
constexpr int kLimbs = 9;
constexpr NistpLimb kM58 = (static_cast<NistpLimb>(1) << 58) - 1;
constexpr NistpLimb kM57 = (static_cast<NistpLimb>(1) << 57) - 1;

// One carry step taken on all limbs at once (no serial chain): each limb keeps its width plus
// the small carry of the limb below; the carry out of the top limb (weight 2^521 = 1) goes to
// limb 0. Sums and differences of bounded limbs carry at most 3 per limb.
inline void carry64(NistpLimb* r) {
  NistpLimb c[kLimbs];
#pragma GCC unroll 9
  for (int i = 0; i < 8; i++) {
    c[i] = r[i] >> 58;
    r[i] &= kM58;
  }
  c[8] = r[8] >> 57;
  r[8] &= kM57;
  r[0] += c[8];
#pragma GCC unroll 9
  for (int i = 1; i < kLimbs; i++) r[i] += c[i - 1];
}

// Column sums (any 128-bit values) to limbs, in 64-bit operations only: each column splits at
// 58-bit boundaries into three parts that land in limbs i, i + 1 and i + 2 (limb 9 has weight
// 2^522 = 2, limb 0 gets the wrap of limb 8 at 2^521 = 1), the parts below 2^58, 2^58 and 2^13.
// Their sums, the "folded" limbs, stay below 2^59 + 2^13 (the top one below 2^58 + 2^57 +
// 2^12); one parallel carry step then leaves every limb under its width plus 4. kCarry = false
// stops at the folded limbs.
template <bool kCarry>
__attribute__((always_inline)) inline void carry128(NistpLimb* out, const u128* c) {
  NistpLimb p0[kLimbs], p1[kLimbs], p2[kLimbs];
#pragma GCC unroll 9
  for (int i = 0; i < 8; i++) {
    const NistpLimb lo = static_cast<NistpLimb>(c[i]), hi = static_cast<NistpLimb>(c[i] >> 64);
    p0[i] = lo & kM58;
    p1[i] = ((lo >> 58) | (hi << 6)) & kM58;
    p2[i] = hi >> 52;
  }
  // Limb 8 is 57 bits wide: its column splits at 57 and 115.
  const NistpLimb lo8 = static_cast<NistpLimb>(c[8]), hi8 = static_cast<NistpLimb>(c[8] >> 64);
  p0[8] = lo8 & kM57;
  p1[8] = ((lo8 >> 57) | (hi8 << 7)) & kM58;
  p2[8] = hi8 >> 51;
  NistpLimb r[kLimbs];
  r[0] = p0[0] + p1[8] + (p2[7] << 1);
  r[1] = p0[1] + p1[0] + p2[8];
#pragma GCC unroll 9
  for (int i = 2; i < kLimbs; i++) r[i] = p0[i] + p1[i - 1] + p2[i - 2];
  if constexpr (kCarry) {
    NistpLimb t[kLimbs];
    t[0] = (r[0] & kM58) + (r[8] >> 57);
#pragma GCC unroll 9
    for (int i = 1; i < kLimbs; i++) t[i] = (r[i] & (i == 8 ? kM57 : kM58)) + (r[i - 1] >> 58);
#pragma GCC unroll 9
    for (int i = 0; i < kLimbs; i++) out[i] = t[i];
  } else {
#pragma GCC unroll 9
    for (int i = 0; i < kLimbs; i++) out[i] = r[i];
  }
}

// 2p, limb-wise: large enough to keep a - b non-negative for carried b.
constexpr NistpLimb kTwoP = (static_cast<NistpLimb>(1) << 59) - 2;
constexpr NistpLimb kTwoPTop = (static_cast<NistpLimb>(1) << 58) - 2;
// 4p, limb-wise: the same for folded b (below 2^59 + 2^13, the top limb below 2^58.6).
constexpr NistpLimb kFourP = (static_cast<NistpLimb>(1) << 60) - 4;
constexpr NistpLimb kFourPTop = (static_cast<NistpLimb>(1) << 59) - 4;

constexpr NistpLimb kOne[kLimbs] = {1, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

namespace {

#define FE_ADD_ATTR inline
#define FE_SUB_ATTR inline
#define FE_NEG_ATTR inline
#define FE_MUL_ATTR __attribute__((noinline))
#define FE_SQR_ATTR __attribute__((noinline))

// Results are formed in locals and stored limb by limb at the end (out may alias the inputs; a
// block copy would go through vector registers and stall on the fresh scalar stores).
FE_ADD_ATTR void fe_add(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
  NistpLimb r[kLimbs];
#pragma GCC unroll 9
  for (int i = 0; i < kLimbs; i++) r[i] = a[i] + b[i];
  carry64(r);
#pragma GCC unroll 9
  for (int i = 0; i < kLimbs; i++) out[i] = r[i];
}

template <NistpLimb P = kTwoP, NistpLimb PTop = kTwoPTop>
FE_SUB_ATTR void fe_sub(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
  NistpLimb r[kLimbs];
#pragma GCC unroll 9
  for (int i = 0; i < 8; i++) r[i] = a[i] - b[i] + P;
  r[8] = a[8] - b[8] + PTop;
  carry64(r);
#pragma GCC unroll 9
  for (int i = 0; i < kLimbs; i++) out[i] = r[i];
}

// Sum and difference without the carry step, for values that only feed a product: carried
// inputs give limbs below 2^61, and a product of two such operands keeps its column sums below
// 2^127 (9 products, the wrapped ones doubled), which the product's carry takes in its stride.
inline void fe_add_nc(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
#pragma GCC unroll 9
  for (int i = 0; i < kLimbs; i++) out[i] = a[i] + b[i];
}

template <NistpLimb P = kTwoP, NistpLimb PTop = kTwoPTop>
inline void fe_sub_nc(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
#pragma GCC unroll 9
  for (int i = 0; i < 8; i++) out[i] = a[i] - b[i] + P;
  out[8] = a[8] - b[8] + PTop;
}

template <NistpLimb P = kTwoP, NistpLimb PTop = kTwoPTop>
FE_NEG_ATTR void fe_neg(NistpLimb* out, const NistpLimb* a) {
  NistpLimb r[kLimbs];
#pragma GCC unroll 9
  for (int i = 0; i < 8; i++) r[i] = P - a[i];
  r[8] = PTop - a[8];
  carry64(r);
#pragma GCC unroll 9
  for (int i = 0; i < kLimbs; i++) out[i] = r[i];
}

// Column k collects a[i] b[j] with i + j = k, and twice those with i + j = k + 9
// (2^(58 * 9) = 2^522 = 2 mod p).
__attribute__((always_inline)) inline void mul_cols(u128* c, const NistpLimb* a,
                                                    const NistpLimb* b) {
  NistpLimb b2[kLimbs];
#pragma GCC unroll 9
  for (int i = 0; i < kLimbs; i++) b2[i] = b[i] << 1;
#pragma GCC unroll 9
  for (int k = 0; k < kLimbs; k++) {
    u128 s = 0;
#pragma GCC unroll 9
    for (int i = 0; i <= k; i++) s += static_cast<u128>(a[i]) * b[k - i];
#pragma GCC unroll 9
    for (int i = k + 1; i < kLimbs; i++) s += static_cast<u128>(a[i]) * b2[k + kLimbs - i];
    c[k] = s;
  }
}

__attribute__((always_inline)) inline void sqr_cols(u128* c, const NistpLimb* a) {
  NistpLimb a2[kLimbs], a4[kLimbs];
#pragma GCC unroll 9
  for (int i = 0; i < kLimbs; i++) {
    a2[i] = a[i] << 1;
    a4[i] = a[i] << 2;
  }
#pragma GCC unroll 9
  for (int k = 0; k < kLimbs; k++) {
    u128 s = 0;
    // Low products i + j = k with i <= j, cross terms doubled.
#pragma GCC unroll 9
    for (int i = 0; 2 * i <= k; i++) {
      const int j = k - i;
      s += static_cast<u128>(i == j ? a[i] : a2[i]) * a[j];
    }
    // Wrapped products i + j = k + 9 with i <= j, doubled once more.
#pragma GCC unroll 9
    for (int i = k + 1; 2 * i <= k + kLimbs; i++) {
      const int j = k + kLimbs - i;
      if (j >= kLimbs) continue;
      s += static_cast<u128>(i == j ? a2[i] : a4[i]) * a[j];
    }
    c[k] = s;
  }
}

// Columns minus K s, kept non-negative by adding K 4p: s is a folded or carried result, whose
// limbs lie below 4p's (2^60 - 4, and 2^59 - 4 for the top one), so each K (4p[i] - s[i]) is a
// 64-bit value below 2^63 for K <= 8 and the columns stay far below 2^128.
template <int K>
inline void cols_sub(u128* c, const NistpLimb* s) {
  static_assert(K >= 1 && K <= 8);
#pragma GCC unroll 9
  for (int i = 0; i < 8; i++) c[i] += static_cast<NistpLimb>(K) * (kFourP - s[i]);
  c[8] += static_cast<NistpLimb>(K) * (kFourPTop - s[8]);
}

FE_MUL_ATTR void fe_mul(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
  u128 c[kLimbs];
  mul_cols(c, a, b);
  carry128<true>(out, c);
}

FE_SQR_ATTR void fe_sqr(NistpLimb* out, const NistpLimb* a) {
  u128 c[kLimbs];
  sqr_cols(c, a);
  carry128<true>(out, c);
}

// The point code's products stop at folded limbs (below 2^59 + 2^13); see P521Field for the
// bounds. The fused forms take a product less small multiples of other results, so the point
// formulas' differences of products need no carry step of their own.
FE_MUL_ATTR void fe_mul_folded(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
  u128 c[kLimbs];
  mul_cols(c, a, b);
  carry128<false>(out, c);
}

FE_SQR_ATTR void fe_sqr_folded(NistpLimb* out, const NistpLimb* a) {
  u128 c[kLimbs];
  sqr_cols(c, a);
  carry128<false>(out, c);
}

template <int K>
FE_MUL_ATTR void fe_mul_sub(NistpLimb* out, const NistpLimb* a, const NistpLimb* b,
                            const NistpLimb* s) {
  u128 c[kLimbs];
  mul_cols(c, a, b);
  cols_sub<K>(c, s);
  carry128<false>(out, c);
}

template <int K>
FE_SQR_ATTR void fe_sqr_sub(NistpLimb* out, const NistpLimb* a, const NistpLimb* s) {
  u128 c[kLimbs];
  sqr_cols(c, a);
  cols_sub<K>(c, s);
  carry128<false>(out, c);
}

template <int K1, int K2>
FE_SQR_ATTR void fe_sqr_sub2(NistpLimb* out, const NistpLimb* a, const NistpLimb* s,
                             const NistpLimb* t) {
  u128 c[kLimbs];
  sqr_cols(c, a);
  cols_sub<K1>(c, s);
  cols_sub<K2>(c, t);
  carry128<false>(out, c);
}

inline NistpLimb fe_nz(const NistpLimb* a) {
  NistpLimb not_zero = 0, not_p = 0;
  for (int i = 0; i < 8; i++) {
    not_zero |= a[i];
    not_p |= a[i] ^ kM58;
  }
  not_zero |= a[8];
  not_p |= a[8] ^ kM57;
  const NistpLimb is_zero =
      static_cast<NistpLimb>(0) - (((not_zero >> 1 | (not_zero & 1)) - 1) >> 63);
  const NistpLimb is_p = static_cast<NistpLimb>(0) - (((not_p >> 1 | (not_p & 1)) - 1) >> 63);
  return ~(is_zero | is_p);
}

}  // namespace

void p521_felem_add(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) { fe_add(out, a, b); }
void p521_felem_sub(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) { fe_sub(out, a, b); }
void p521_felem_neg(NistpLimb* out, const NistpLimb* a) { fe_neg(out, a); }
void p521_felem_mul(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) { fe_mul(out, a, b); }
void p521_felem_sqr(NistpLimb* out, const NistpLimb* a) { fe_sqr(out, a); }
NistpLimb p521_felem_nz(const NistpLimb* a) { return fe_nz(a); }

void p521_felem_inv(NistpLimb* out, const NistpLimb* a) {
  // a^(p - 2) = a^(2^521 - 3); x_k = a^(2^k - 1). 520 squarings, 13 multiplications. The chain
  // runs on folded limbs (a product of folded inputs keeps its columns below 2^123); the last
  // multiplication carries.
  auto sqr_n = [](NistpLimb* r, const NistpLimb* x, int n) {
    fe_sqr_folded(r, x);
    for (int i = 1; i < n; i++) fe_sqr_folded(r, r);
  };
  NistpLimb x2[kLimbs], x4[kLimbs], t[kLimbs], acc[kLimbs];
  fe_sqr_folded(t, a);
  fe_mul_folded(x2, t, a);
  sqr_n(t, x2, 2);
  fe_mul_folded(x4, t, x2);
  sqr_n(t, x4, 4);
  fe_mul_folded(acc, t, x4);  // x8
  for (int k = 8; k < 512; k *= 2) {
    sqr_n(t, acc, k);
    fe_mul_folded(acc, t, acc);  // x(2k)
  }
  sqr_n(t, acc, 4);
  fe_mul_folded(acc, t, x4);  // x516
  sqr_n(t, acc, 2);
  fe_mul_folded(acc, t, x2);  // x518
  fe_sqr_folded(t, acc);
  fe_mul_folded(acc, t, a);  // x519
  sqr_n(t, acc, 2);
  fe_mul(out, t, a);
  internal::bn_cleanse(x2, sizeof(x2));
  internal::bn_cleanse(x4, sizeof(x4));
  internal::bn_cleanse(t, sizeof(t));
  internal::bn_cleanse(acc, sizeof(acc));
}

void p521_from_words(NistpLimb* out, const BN_ULONG* in) {
  for (int i = 0; i < kLimbs; i++) {
    const int bit = 58 * i;
    const int w = bit / 64, off = bit % 64;
    NistpLimb v = in[w] >> off;
    if (off > 6 && w + 1 < kLimbs) v |= in[w + 1] << (64 - off);
    out[i] = v & (i == 8 ? kM57 : kM58);
  }
}

void p521_to_words(BN_ULONG* out, const NistpLimb* in) {
  // The value sum in[i] 2^(58 i) is below 2^522 (limb 1 may be over its width): add the limbs
  // into ten words, fold bit 521 and above back in (2^521 = 1), then subtract p once if needed.
  BN_ULONG v[kLimbs + 1] = {0};
  for (int i = 0; i < kLimbs; i++) {
    const int bit = 58 * i;
    const int w = bit / 64, off = bit % 64;
    u128 s = static_cast<u128>(v[w]) + (static_cast<u128>(in[i]) << off);
    v[w] = static_cast<BN_ULONG>(s);
    s >>= 64;
    for (int j = w + 1; j <= kLimbs; j++) {
      s += v[j];
      v[j] = static_cast<BN_ULONG>(s);
      s >>= 64;
    }
  }
  BN_ULONG hi = (v[8] >> 9) | (v[9] << 55);
  v[8] &= 0x1ff;
  // v + hi <= 2^521; v + hi >= p exactly when v + hi + 1 reaches bit 521.
  u128 s = hi;
  for (int j = 0; j < kLimbs; j++) {
    s += v[j];
    v[j] = static_cast<BN_ULONG>(s);
    s >>= 64;
  }
  BN_ULONG plus_one[kLimbs];
  s = 1;
  for (int j = 0; j < kLimbs; j++) {
    s += v[j];
    plus_one[j] = static_cast<BN_ULONG>(s);
    s >>= 64;
  }
  const BN_ULONG ge_p = (plus_one[8] >> 9) & 1;
  s = ge_p;
  for (int j = 0; j < kLimbs; j++) {
    s += v[j];
    out[j] = static_cast<BN_ULONG>(s);
    s >>= 64;
  }
  out[8] &= 0x1ff;
}

namespace {

// 2^-576 = 2^466 and 2^576 = 2^55 modulo p.
constexpr NistpLimb kFromMont[kLimbs] = {0, 0, 0, 0, 0, 0, 0, 0, static_cast<NistpLimb>(1) << 2};
constexpr NistpLimb kToMont[kLimbs] = {static_cast<NistpLimb>(1) << 55, 0, 0, 0, 0, 0, 0, 0, 0};

void from_generic(NistpLimb* out, const EcFelem* in) {
  p521_from_words(out, in->words);
  p521_felem_mul(out, out, kFromMont);
}

void to_generic(EcFelem* out, const NistpLimb* in) {
  NistpLimb t[kLimbs];
  p521_felem_mul(t, in, kToMont);
  std::memset(out, 0, sizeof(*out));
  p521_to_words(out->words, t);
}

struct Point {
  NistpLimb x[kLimbs], y[kLimbs], z[kLimbs];
};

void point_from_generic(Point* out, const EcJacobian* in) {
  from_generic(out->x, &in->X);
  from_generic(out->y, &in->Y);
  from_generic(out->z, &in->Z);
}

void point_to_generic(EcJacobian* out, const Point* in) {
  to_generic(&out->X, in->x);
  to_generic(&out->Y, in->y);
  to_generic(&out->Z, in->z);
}

// The shared point code with this field's operations called directly (no record, no indirect
// calls). Its products stop at folded limbs (below F = 2^59 + 2^13 and the top one below
// 2^58.6, one carry step short of a result), and every value it holds is within these bounds:
// - products, fused products, point coordinates and table entries: below F;
// - carried sums, differences and negations (4p added, so folded inputs stay non-negative):
//   below each width plus 4;
// - uncarried sums and differences, which only feed products: Y + Z, Z1 + Z2, 2h, 2 gamma below
//   2F; X - delta + 4p below 2^60.6; 3 (X + delta) below 6F < 2^61.6; 4 beta + 4p - X' below
//   2^61.6; v - X + 4p below 2^60.6.
// A product doubles its second operand and a square quadruples its input, both still below
// 2^64; the widest product, (X - delta + 4p) 3 (X + delta), has columns below
// 9 * 2^60.6 * 2^62.6 < 2^126.4, and a fused product adds at most 2 * 8 * 2^60 more, so every
// column fits its 128 bits. The non-zero test carries first, which brings the value below 2p,
// where zero is all-zero limbs or the limbs of p.
struct P521Field {
  static constexpr size_t kLimbs = 9;
  static constexpr size_t n() { return kLimbs; }
  static constexpr size_t bits() { return 521; }
  static void add(NistpLimb* o, const NistpLimb* a, const NistpLimb* b) { fe_add(o, a, b); }
  static void sub(NistpLimb* o, const NistpLimb* a, const NistpLimb* b) {
    fe_sub<kFourP, kFourPTop>(o, a, b);
  }
  static void mul(NistpLimb* o, const NistpLimb* a, const NistpLimb* b) { fe_mul_folded(o, a, b); }
  static void sqr(NistpLimb* o, const NistpLimb* a) { fe_sqr_folded(o, a); }
  static void add_nc(NistpLimb* o, const NistpLimb* a, const NistpLimb* b) { fe_add_nc(o, a, b); }
  static void sub_nc(NistpLimb* o, const NistpLimb* a, const NistpLimb* b) {
    fe_sub_nc<kFourP, kFourPTop>(o, a, b);
  }
  static void neg(NistpLimb* o, const NistpLimb* a) { fe_neg<kFourP, kFourPTop>(o, a); }
  // o = a b - K s, a^2 - K s and a^2 - K1 s - K2 t.
  template <int K>
  static void mul_sub(NistpLimb* o, const NistpLimb* a, const NistpLimb* b, const NistpLimb* s) {
    fe_mul_sub<K>(o, a, b, s);
  }
  template <int K>
  static void sqr_sub(NistpLimb* o, const NistpLimb* a, const NistpLimb* s) {
    fe_sqr_sub<K>(o, a, s);
  }
  template <int K1, int K2>
  static void sqr_sub2(NistpLimb* o, const NistpLimb* a, const NistpLimb* s, const NistpLimb* t) {
    fe_sqr_sub2<K1, K2>(o, a, s, t);
  }
  static NistpLimb nz(const NistpLimb* a) {
    NistpLimb r[kLimbs];
    std::memcpy(r, a, sizeof(r));
    carry64(r);
    return fe_nz(r);
  }
  static const NistpLimb* one() { return kOne; }
  static const NistpLimb* base_table() { return p521_base_table; }
};

}  // namespace

void p521_point_double_direct(NistpLimb* out, const NistpLimb* in) {
  nistp_impl::point_double(P521Field{}, out, out + kLimbs, out + 2 * kLimbs, in, in + kLimbs,
                           in + 2 * kLimbs);
}

void p521_point_add_direct(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
  nistp_impl::point_add(P521Field{}, out, out + kLimbs, out + 2 * kLimbs, a, a + kLimbs,
                        a + 2 * kLimbs, 0, b, b + kLimbs, b + 2 * kLimbs);
}

namespace {

NistpCurveOps g_ops;
std::once_flag g_ops_once;

void ops_init() {
  g_ops.felem_num_limbs = kLimbs;
  g_ops.felem_num_bits = 521;
  g_ops.felem_add = p521_felem_add;
  g_ops.felem_sub = p521_felem_sub;
  g_ops.felem_mul = p521_felem_mul;
  g_ops.felem_sqr = p521_felem_sqr;
  g_ops.felem_neg = p521_felem_neg;
  g_ops.felem_nz = p521_felem_nz;
  g_ops.felem_one = kOne;
  g_ops.scalar_mul_base_table = p521_base_table;
}

void mul_base(const EcGroup*, EcJacobian* out, const EcScalar* k) {
  ec_nistp_p521_ops();  // the record is set up once before any use
  Point r;
  nistp_impl::scalar_mul_base(P521Field{}, r.x, r.y, r.z, k);
  point_to_generic(out, &r);
  internal::bn_cleanse(&r, sizeof(r));
}

void mul(const EcGroup*, EcJacobian* out, const EcJacobian* p, const EcScalar* k) {
  ec_nistp_p521_ops();  // the record is set up once before any use
  Point in, r;
  point_from_generic(&in, p);
  nistp_impl::scalar_mul(P521Field{}, r.x, r.y, r.z, in.x, in.y, in.z, k);
  point_to_generic(out, &r);
  internal::bn_cleanse(&in, sizeof(in));
  internal::bn_cleanse(&r, sizeof(r));
}

void mul_public(const EcGroup*, EcJacobian* out, const EcScalar* g_k, const EcJacobian* p,
                const EcScalar* p_k) {
  ec_nistp_p521_ops();  // the record is set up once before any use
  Point in, r{};
  point_from_generic(&in, p);
  nistp_impl::scalar_mul_public(P521Field{}, r.x, r.y, r.z, g_k, in.x, in.y, in.z, p_k);
  point_to_generic(out, &r);
}

void felem_inv(const EcGroup*, EcFelem* out, const EcFelem* a) {
  NistpLimb t[kLimbs];
  from_generic(t, a);
  p521_felem_inv(t, t);
  to_generic(out, t);
  internal::bn_cleanse(t, sizeof(t));
}

const EcFastOps kOps = {mul_base, mul, felem_inv, nullptr, nullptr, mul_public};

}  // namespace

const NistpCurveOps* ec_nistp_p521_ops() {
  std::call_once(g_ops_once, ops_init);
  return &g_ops;
}

const EcFastOps* p521_fast_ops() { return &kOps; }

}  // namespace crypto
