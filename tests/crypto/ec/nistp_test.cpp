// The P-384 and P-521 methods: scalar multiplications against the generic Montgomery code, the
// P-521 limb arithmetic against GMP on edge and unreduced representations, the P-384 modular
// additions at the ends of the range, and the complete addition's special cases.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/bn/bn_test_util.h"
#include "crypto/ec/ec.h"
#include "crypto/ec/internal/ec_internal.h"
#include "crypto/ec/internal/ec_nistp.h"

namespace crypto {
namespace {

using bn_test::Mpz;

bool same_point(const EcGroup* g, const EcJacobian* a, const EcJacobian* b) {
  const bool ia = ec_point_is_at_infinity(g, a), ib = ec_point_is_at_infinity(g, b);
  if (ia || ib) return ia == ib;
  uint8_t ax[EC_MAX_BYTES], ay[EC_MAX_BYTES], bx[EC_MAX_BYTES], by[EC_MAX_BYTES];
  const size_t fb = g->field_bytes;
  return ec_point_get_affine(g, a, ax, ay) && ec_point_get_affine(g, b, bx, by) &&
         std::memcmp(ax, bx, fb) == 0 && std::memcmp(ay, by, fb) == 0;
}

class NistpMulTest : public ::testing::TestWithParam<const EcGroup* (*)()> {};

// Edge scalars (0, 1, 2, n - 1, n - 2, n, one top window, all ones below 2^bits) and random
// ones, for k G, k P and the public pair g G + p P.
TEST_P(NistpMulTest, ScalarMultiplicationsMatchGenericCode) {
  const EcGroup* g = GetParam()();
  const size_t words = static_cast<size_t>(g->order->N.width);
  const unsigned bits = static_cast<unsigned>(g->field->N.width) * 64 == 384 ? 384 : 521;
  std::vector<EcScalar> scalars;
  auto add_scalar = [&](std::initializer_list<BN_ULONG> low, BN_ULONG sub_from_n) {
    EcScalar k{};
    if (sub_from_n != ~0ull) {
      std::memcpy(k.words, g->order->N.d, words * sizeof(BN_ULONG));
      k.words[0] -= sub_from_n;  // the low words of n are far above 2
    } else {
      size_t i = 0;
      for (BN_ULONG w : low) k.words[i++] = w;
    }
    scalars.push_back(k);
  };
  add_scalar({0}, ~0ull);
  add_scalar({1}, ~0ull);
  add_scalar({2}, ~0ull);
  add_scalar({}, 1);
  add_scalar({}, 2);
  add_scalar({}, 0);
  EcScalar top{}, ones{};
  top.words[(bits - 1) / 64] = static_cast<BN_ULONG>(1) << ((bits - 1) % 64);
  for (unsigned i = 0; i < bits; i++) ones.words[i / 64] |= static_cast<BN_ULONG>(1) << (i % 64);
  scalars.push_back(top);
  scalars.push_back(ones);
  std::mt19937_64 rng(384 + bits);
  for (int i = 0; i < 6; i++) {
    EcScalar k{};
    for (size_t w = 0; w < words; w++) k.words[w] = rng();
    if (bits == 521) k.words[8] &= 0xff;  // below n
    if (bits == 384) k.words[5] >>= 1;
    scalars.push_back(k);
  }
  EcKey other;
  ASSERT_TRUE(ec_key_generate(&other, g));
  EcJacobian infinity{};
  for (size_t i = 0; i < scalars.size(); i++) {
    SCOPED_TRACE(i);
    const EcScalar& k = scalars[i];
    EcJacobian fast, slow_g, slow_p, sum;
    ec_point_mul_base(g, &fast, &k);
    ec_mont_point_mul(&g->mont, &slow_g, &g->generator, &k);
    EXPECT_TRUE(same_point(g, &fast, &slow_g));
    ec_point_mul(g, &fast, &other.pub, &k);
    ec_mont_point_mul(&g->mont, &slow_p, &other.pub, &k);
    EXPECT_TRUE(same_point(g, &fast, &slow_p));
    ec_point_mul(g, &fast, &infinity, &k);
    EXPECT_TRUE(ec_point_is_at_infinity(g, &fast));
    // k G + k' P with k' the next scalar (k' = 0 for the first, both 0 once via k = 0 twice).
    const EcScalar& k2 = scalars[(i + 1) % scalars.size()];
    EcJacobian slow_p2;
    ec_mont_point_mul(&g->mont, &slow_p2, &other.pub, &k2);
    ec_point_add_jacobian(&g->mont, &sum, &slow_g, &slow_p2);
    ec_point_mul_public(g, &fast, &k, &other.pub, &k2);
    EXPECT_TRUE(same_point(g, &fast, &sum));
  }
  EcScalar zero{};
  EcJacobian r;
  ec_point_mul_public(g, &r, &zero, &other.pub, &zero);
  EXPECT_TRUE(ec_point_is_at_infinity(g, &r));
  ec_point_mul_public(g, &r, &zero, &other.pub, &scalars[1]);
  EXPECT_TRUE(same_point(g, &r, &other.pub));
}

INSTANTIATE_TEST_SUITE_P(Curves, NistpMulTest, ::testing::Values(ec_group_p384, ec_group_p521));

// ---- P-521 limbs -----------------------------------------------------------------------------

using Limbs = std::array<NistpLimb, 9>;
constexpr NistpLimb kM58 = (1ull << 58) - 1, kM57 = (1ull << 57) - 1;

void limbs_value(mpz_ptr out, const Limbs& a) {
  mpz_set_ui(out, 0);
  Mpz t;
  for (int i = 8; i >= 0; i--) {
    mpz_mul_2exp(out, out, 58);
    mpz_import(t.get(), 1, -1, 8, 0, 0, &a[i]);
    mpz_add(out, out, t.get());
  }
}

// Canonical value through p521_to_words, checked against the limbs' value mod p.
void expect_value(const Limbs& got, mpz_srcptr want, mpz_srcptr p) {
  for (int i = 0; i < 9; i++) {
    const NistpLimb bound = (i == 8 ? kM57 : kM58) + (1ull << 14);
    EXPECT_LE(got[i], bound) << "limb " << i;
  }
  BN_ULONG w[9];
  p521_to_words(w, got.data());
  Mpz v, r;
  mpz_import(v.get(), 9, -1, 8, 0, 0, w);
  mpz_mod(r.get(), want, p);
  EXPECT_EQ(mpz_cmp(v.get(), r.get()), 0);
  Mpz lv;
  limbs_value(lv.get(), got);
  mpz_mod(lv.get(), lv.get(), p);
  EXPECT_EQ(mpz_cmp(lv.get(), r.get()), 0);
  EXPECT_EQ(p521_felem_nz(got.data()) != 0, mpz_sgn(r.get()) != 0);
}

TEST(P521FieldTest, AgreesWithGmpOnEdgeAndUnreducedLimbs) {
  Mpz p;
  mpz_set_ui(p.get(), 1);
  mpz_mul_2exp(p.get(), p.get(), 521);
  mpz_sub_ui(p.get(), p.get(), 1);
  Limbs zero{}, one{1}, p_limbs, p_minus_1, top{}, widest;
  for (int i = 0; i < 9; i++) p_limbs[i] = i == 8 ? kM57 : kM58;
  p_minus_1 = p_limbs;
  p_minus_1[0] -= 1;
  top[8] = 1ull << 56;  // 2^520
  widest = p_limbs;     // every limb at the bound of a result
  for (int i = 0; i < 9; i++) widest[i] += 1ull << 14;
  std::vector<Limbs> values = {zero, one, p_limbs, p_minus_1, top, widest};
  std::mt19937_64 rng(521);
  for (int i = 0; i < 40; i++) {
    Limbs v;
    for (int j = 0; j < 9; j++) v[j] = rng() & (j == 8 ? kM57 : kM58);
    values.push_back(v);
  }
  Mpz a, b, want;
  for (const Limbs& x : values) {
    limbs_value(a.get(), x);
    Limbs r;
    p521_felem_sqr(r.data(), x.data());
    mpz_mul(want.get(), a.get(), a.get());
    expect_value(r, want.get(), p.get());
    p521_felem_neg(r.data(), x.data());
    mpz_neg(want.get(), a.get());
    mpz_mod(want.get(), want.get(), p.get());
    expect_value(r, want.get(), p.get());
    for (const Limbs& y : values) {
      limbs_value(b.get(), y);
      p521_felem_mul(r.data(), x.data(), y.data());
      mpz_mul(want.get(), a.get(), b.get());
      expect_value(r, want.get(), p.get());
      p521_felem_add(r.data(), x.data(), y.data());
      mpz_add(want.get(), a.get(), b.get());
      expect_value(r, want.get(), p.get());
      p521_felem_sub(r.data(), x.data(), y.data());
      mpz_sub(want.get(), a.get(), b.get());
      mpz_mod(want.get(), want.get(), p.get());
      expect_value(r, want.get(), p.get());
    }
  }
  // Sums and differences that the point code feeds to products uncarried: six results added
  // (3 (X + delta)) and a result plus 2p (X - delta). Products and squares of them still agree.
  Limbs sum6, diff;
  for (int i = 0; i < 9; i++) {
    sum6[i] = 6 * widest[i];
    diff[i] = widest[i] + 2 * p_limbs[i];
  }
  for (const Limbs& x : {sum6, diff}) {
    limbs_value(a.get(), x);
    Limbs r;
    p521_felem_sqr(r.data(), x.data());
    mpz_mul(want.get(), a.get(), a.get());
    expect_value(r, want.get(), p.get());
    for (const Limbs& y : {sum6, diff, widest, p_minus_1, values.back()}) {
      limbs_value(b.get(), y);
      p521_felem_mul(r.data(), x.data(), y.data());
      mpz_mul(want.get(), a.get(), b.get());
      expect_value(r, want.get(), p.get());
    }
  }
  // Inversion: 0 -> 0, 1 -> 1, a inv(a) = 1; words round trip for p - 1 and p (-> 0).
  Limbs r;
  p521_felem_inv(r.data(), zero.data());
  EXPECT_EQ(p521_felem_nz(r.data()), 0u);
  for (const Limbs& x : {one, p_minus_1, top, widest, values.back()}) {
    Limbs inv;
    p521_felem_inv(inv.data(), x.data());
    p521_felem_mul(r.data(), inv.data(), x.data());
    mpz_set_ui(want.get(), 1);
    expect_value(r, want.get(), p.get());
  }
  BN_ULONG w[9];
  p521_to_words(w, p_limbs.data());
  for (BN_ULONG v : w) EXPECT_EQ(v, 0u);
  p521_to_words(w, p_minus_1.data());
  Limbs back;
  p521_from_words(back.data(), w);
  EXPECT_EQ(back, p_minus_1);
}

// The multiplications' doubling and addition keep their products one carry step short (limbs
// below 2^59 + 2^13). Each formula is a polynomial in X, Y, Z, so any coordinates do: the same
// values given canonically and at the widest limbs the point code holds (value + p limb-wise,
// and every limb at the bound) give the same results, and the results stay within the bound
// when fed back in.
TEST(P521FieldTest, PointFormulasAgreeOnWidestLimbs) {
  Mpz p;
  mpz_set_ui(p.get(), 1);
  mpz_mul_2exp(p.get(), p.get(), 521);
  mpz_sub_ui(p.get(), p.get(), 1);
  constexpr NistpLimb kFolded = (1ull << 59) + (1ull << 13),
                      kFoldedTop = (1ull << 58) + (1ull << 57) + (1ull << 12);
  using Point = std::array<NistpLimb, 27>;
  auto canonical = [&](const NistpLimb* a, NistpLimb* out) {
    Mpz v;
    limbs_value(v.get(), Limbs{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]});
    mpz_mod(v.get(), v.get(), p.get());
    BN_ULONG w[9] = {0};
    mpz_export(w, nullptr, -1, 8, 0, 0, v.get());
    p521_from_words(out, w);
  };
  auto same_values = [&](const Point& a, const Point& b) {
    for (int c = 0; c < 3; c++) {
      NistpLimb x[9], y[9];
      canonical(a.data() + 9 * c, x);
      canonical(b.data() + 9 * c, y);
      if (std::memcmp(x, y, sizeof(x)) != 0) return false;
    }
    return true;
  };
  auto within_bound = [&](const Point& a) {
    for (int i = 0; i < 27; i++) {
      if (a[i] >= (i % 9 == 8 ? kFoldedTop : kFolded)) return false;
    }
    return true;
  };
  std::mt19937_64 rng(5210);
  std::vector<std::pair<Point, Point>> points;  // (canonical, wide)
  Point at_bound;
  for (int i = 0; i < 27; i++) at_bound[i] = (i % 9 == 8 ? kFoldedTop : kFolded) - 1;
  Point at_bound_canonical;
  for (int c = 0; c < 3; c++) canonical(at_bound.data() + 9 * c, at_bound_canonical.data() + 9 * c);
  points.push_back({at_bound_canonical, at_bound});
  for (int k = 0; k < 8; k++) {
    Point c, w;
    for (int i = 0; i < 27; i++) {
      c[i] = rng() & (i % 9 == 8 ? kM57 : kM58);
      w[i] = c[i] + (i % 9 == 8 ? kM57 : kM58);
    }
    points.push_back({c, w});
  }
  for (const auto& [c, w] : points) {
    Point rc, rw;
    p521_point_double_direct(rc.data(), c.data());
    p521_point_double_direct(rw.data(), w.data());
    EXPECT_TRUE(same_values(rc, rw));
    EXPECT_TRUE(within_bound(rw));
    for (int d = 0; d < 5; d++) {
      p521_point_double_direct(rc.data(), rc.data());
      p521_point_double_direct(rw.data(), rw.data());
    }
    EXPECT_TRUE(same_values(rc, rw));
    EXPECT_TRUE(within_bound(rw));
    for (const auto& [c2, w2] : points) {
      if (&c2 == &c) continue;
      p521_point_add_direct(rc.data(), c.data(), c2.data());
      p521_point_add_direct(rw.data(), w.data(), w2.data());
      EXPECT_TRUE(same_values(rc, rw));
      EXPECT_TRUE(within_bound(rw));
    }
  }
}

// ---- P-384 modular addition at the ends of the range -------------------------------------------

TEST(P384FieldTest, AdditionWrapsAtP) {
  const NistpCurveOps* ops = ec_nistp_p384_ops(ec_group_p384()->field);
  const BN_ULONG* p = ec_group_p384()->field->N.d;
  NistpLimb zero[6] = {0}, one[6] = {1}, p1[6], r[6];
  std::memcpy(p1, p, sizeof(p1));
  p1[0] -= 1;
  ops->felem_add(r, p1, one);
  EXPECT_EQ(ops->felem_nz(r), 0u);
  ops->felem_sub(r, zero, one);
  EXPECT_EQ(std::memcmp(r, p1, sizeof(r)), 0);
  ops->felem_neg(r, zero);
  EXPECT_EQ(ops->felem_nz(r), 0u);
  ops->felem_add(r, p1, p1);  // 2p - 2 -> p - 2
  p1[0] -= 1;
  EXPECT_EQ(std::memcmp(r, p1, sizeof(r)), 0);
  EXPECT_NE(ops->felem_nz(one), 0u);
}

// The P-384 inversion through the fixed chain (a^(p - 3) a): 0 -> 0; one, p - 1 (Montgomery
// form) and random values give a a^-1 = one.
TEST(P384FieldTest, InversionChain) {
  const EcGroup* g = ec_group_p384();
  const NistpCurveOps* ops = ec_nistp_p384_ops(g->field);
  const EcFastOps* fast = p384_fast_ops();
  ASSERT_NE(fast->felem_inv, nullptr);
  EcFelem zero{}, out{};
  fast->felem_inv(g, &out, &zero);
  EXPECT_EQ(ops->felem_nz(out.words), 0u);
  std::vector<EcFelem> values(3);
  std::memcpy(values[0].words, ops->felem_one, 48);
  std::memcpy(values[1].words, g->field->N.d, 48);
  values[1].words[0] -= 1;
  std::mt19937_64 rng(384);
  for (int i = 0; i < 2; i++) {
    for (int w = 0; w < 6; w++) values[2].words[w] = rng();
    values[2].words[5] >>= 1;
    for (const EcFelem& a : values) {
      fast->felem_inv(g, &out, &a);
      NistpLimb prod[6];
      ops->felem_mul(prod, out.words, a.words);
      EXPECT_EQ(std::memcmp(prod, ops->felem_one, 48), 0);
    }
  }
}

// ---- Complete addition on P-521 limbs -----------------------------------------------------------

bool same_jacobian(const NistpCurveOps* c, const NistpLimb* a, const NistpLimb* b) {
  const size_t n = c->felem_num_limbs;
  const bool ia = c->felem_nz(a + 2 * n) == 0, ib = c->felem_nz(b + 2 * n) == 0;
  if (ia || ib) return ia == ib;
  NistpLimb za2[9], zb2[9], za3[9], zb3[9], l[9], r[9];
  c->felem_sqr(za2, a + 2 * n);
  c->felem_sqr(zb2, b + 2 * n);
  c->felem_mul(za3, za2, a + 2 * n);
  c->felem_mul(zb3, zb2, b + 2 * n);
  c->felem_mul(l, a, zb2);
  c->felem_mul(r, b, za2);
  c->felem_sub(l, l, r);
  if (c->felem_nz(l) != 0) return false;
  c->felem_mul(l, a + n, zb3);
  c->felem_mul(r, b + n, za3);
  c->felem_sub(l, l, r);
  return c->felem_nz(l) == 0;
}

TEST(NistpPointTest, AdditionSpecialCases) {
  const NistpCurveOps* c = ec_nistp_p521_ops();
  const NistpLimb* g = c->scalar_mul_base_table;  // G, then 3G
  NistpLimb gj[27] = {0}, g3[27] = {0}, neg_g[27] = {0}, inf[27] = {0}, r[27], want[27];
  std::memcpy(gj, g, 18 * sizeof(NistpLimb));
  std::memcpy(gj + 18, c->felem_one, 9 * sizeof(NistpLimb));
  std::memcpy(g3, g + 18, 18 * sizeof(NistpLimb));
  std::memcpy(g3 + 18, c->felem_one, 9 * sizeof(NistpLimb));
  std::memcpy(neg_g, gj, sizeof(gj));
  c->felem_neg(neg_g + 9, gj + 9);
  auto add = [&](NistpLimb* out, const NistpLimb* a, const NistpLimb* b, int mixed) {
    ec_nistp_point_add(c, out, out + 9, out + 18, a, a + 9, a + 18, mixed, b, b + 9, b + 18);
  };
  // G + G doubles; (2G) + G = 3G.
  ec_nistp_point_double(c, want, want + 9, want + 18, gj, gj + 9, gj + 18);
  add(r, gj, gj, 0);
  EXPECT_TRUE(same_jacobian(c, r, want));
  add(r, want, gj, 1);
  EXPECT_TRUE(same_jacobian(c, r, g3));
  // G + (-G) is infinity; infinity + G and G + infinity are G.
  add(r, gj, neg_g, 0);
  EXPECT_EQ(c->felem_nz(r + 18), 0u);
  add(r, inf, gj, 1);
  EXPECT_TRUE(same_jacobian(c, r, gj));
  add(r, gj, inf, 0);
  EXPECT_TRUE(same_jacobian(c, r, gj));
  ec_nistp_point_double(c, r, r + 9, r + 18, inf, inf + 9, inf + 18);
  EXPECT_EQ(c->felem_nz(r + 18), 0u);
}

// The odd-multiples table of G is row 0 of the base table (G, 3G, ..., 31G); entry 0 is the input
// limb for limb; a point at infinity gives sixteen points with Z = 0.
TEST(NistpPointTest, OddMultiplesTable) {
  const NistpCurveOps* c = ec_nistp_p521_ops();
  const NistpLimb* row0 = c->scalar_mul_base_table;
  NistpLimb gj[27] = {0}, table[16 * 27], want[27];
  std::memcpy(gj, row0, 18 * sizeof(NistpLimb));
  std::memcpy(gj + 18, c->felem_one, 9 * sizeof(NistpLimb));
  ec_nistp_generate_table(c, table, gj, gj + 9, gj + 18);
  EXPECT_EQ(std::memcmp(table, gj, sizeof(gj)), 0);
  for (int k = 0; k < 16; k++) {
    SCOPED_TRACE(k);
    std::memcpy(want, row0 + 18 * k, 18 * sizeof(NistpLimb));
    std::memcpy(want + 18, c->felem_one, 9 * sizeof(NistpLimb));
    EXPECT_TRUE(same_jacobian(c, table + 27 * k, want));
  }
  NistpLimb inf[27] = {0};
  inf[0] = 5;  // X and Y need not be zero at infinity
  inf[9] = 7;
  ec_nistp_generate_table(c, table, inf, inf + 9, inf + 18);
  EXPECT_EQ(std::memcmp(table, inf, sizeof(inf)), 0);
  for (int k = 0; k < 16; k++) EXPECT_EQ(c->felem_nz(table + 27 * k + 18), 0u) << k;
}

// The regular recoding: odd digits in [-31, 31] that sum back to k | 1.
TEST(NistpPointTest, RegularRecodingReproducesScalar) {
  std::mt19937_64 rng(5);
  for (int t = 0; t < 20; t++) {
    EcScalar k{};
    for (int w = 0; w < 9; w++) k.words[w] = rng();
    k.words[8] &= 0x1ff;
    if (t == 0) std::memset(&k, 0, sizeof(k));
    int16_t d[112];
    ec_nistp_scalar_rwnaf(d, 5, &k, 521);
    Mpz sum, term, want;
    for (int i = 104; i >= 0; i--) {
      EXPECT_EQ(d[i] & 1, 1);
      EXPECT_LE(d[i] < 0 ? -d[i] : d[i], 31);
      mpz_mul_2exp(sum.get(), sum.get(), 5);
      if (d[i] >= 0) {
        mpz_add_ui(sum.get(), sum.get(), static_cast<unsigned long>(d[i]));
      } else {
        mpz_sub_ui(sum.get(), sum.get(), static_cast<unsigned long>(-d[i]));
      }
    }
    k.words[0] |= 1;
    mpz_import(want.get(), 9, -1, 8, 0, 0, k.words);
    EXPECT_EQ(mpz_cmp(sum.get(), want.get()), 0);
  }
}

// The modified width-w NAF of public scalars: odd digits below 2^w in magnitude that sum back to
// k, never a digit past position `bits`, and a positive top digit where the plain form would
// grow one.
TEST(NistpPointTest, WidthNafRecodingReproducesScalar) {
  struct Row {
    const char* what;
    std::vector<BN_ULONG> k;
    size_t bits;
    int w;
  };
  const EcGroup* p256 = ec_group_p256();
  std::vector<BN_ULONG> n_minus_1(p256->order->N.d, p256->order->N.d + 4);
  n_minus_1[0] -= 1;
  std::mt19937_64 rng(9);
  const std::vector<Row> rows = {
      {"one, w 4", {1, 0, 0, 0}, 256, 4},
      {"n - 1, w 4", n_minus_1, 256, 4},
      {"n - 1, w 5", n_minus_1, 256, 5},
      {"all ones, w 4", {~0ull, ~0ull, ~0ull, ~0ull}, 256, 4},
      {"top window 0b1111 at the end, w 4", {0, 0, 0, 0xfull << 60}, 256, 4},
      {"all ones of 521 bits, w 5",
       {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0x1ff},
       521,
       5},
      {"random, w 4", {rng(), rng(), rng(), rng()}, 256, 4},
  };
  for (const Row& row : rows) {
    EcScalar k{};
    std::memcpy(k.words, row.k.data(), row.k.size() * sizeof(BN_ULONG));
    int8_t d[530];
    std::memset(d, 0x55, sizeof(d));
    ec_internal::wnaf(d, &k, row.k.size(), row.bits, row.w + 1);
    EXPECT_EQ(d[row.bits + 1], 0x55) << row.what;
    EXPECT_GE(d[row.bits], 0) << row.what;
    Mpz sum, want;
    for (size_t i = row.bits + 1; i-- > 0;) {
      if (d[i] != 0) {
        EXPECT_EQ(d[i] & 1, 1) << row.what;
      }
      EXPECT_LT(d[i] < 0 ? -d[i] : d[i], 1 << row.w) << row.what;
      mpz_mul_2exp(sum.get(), sum.get(), 1);
      if (d[i] >= 0) {
        mpz_add_ui(sum.get(), sum.get(), static_cast<unsigned long>(d[i]));
      } else {
        mpz_sub_ui(sum.get(), sum.get(), static_cast<unsigned long>(-d[i]));
      }
    }
    mpz_import(want.get(), row.k.size(), -1, 8, 0, 0, row.k.data());
    EXPECT_EQ(mpz_cmp(sum.get(), want.get()), 0) << row.what;
  }
  int8_t d[257];
  EcScalar one{};
  one.words[0] = 1;
  ec_internal::wnaf(d, &one, 4, 256, 5);
  EXPECT_EQ(d[0], 1);
  for (int i = 1; i <= 256; i++) ASSERT_EQ(d[i], 0) << i;
}

}  // namespace
}  // namespace crypto
