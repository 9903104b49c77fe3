// Fixed-width field and point helpers on P-256 (a = -3) and secp256k1 (a = 0), against affine
// arithmetic in GMP.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/bn/bn_test_util.h"
#include "crypto/bn/number_theory.h"
#include "crypto/ec/ec_mont.h"
#include "crypto/ec/nistp.h"

namespace crypto {
namespace {

using bn_test::bn_from_hex;
using bn_test::BnPtr;
using bn_test::CtxPtr;
using bn_test::Mpz;

// Hex strings for the field prime p, curve coefficients a and b, base point coordinates and group
// order n.
struct CurveParams {
  const char* name;
  const char *p, *a, *b, *gx, *gy, *n;
};

// Here a = p - 3: it is p with the last hex digit ff replaced by fc.
const CurveParams kP256 = {"P-256",
                           "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
                           "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
                           "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
                           "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
                           "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
                           "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"};
// a is "0". Curve checks only this first character to choose between the a = -3 and a = 0 forms.
const CurveParams kSecp256k1 = {"secp256k1",
                                "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f",
                                "0",
                                "7",
                                "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
                                "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8",
                                "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"};

// Affine point in GMP; inf marks the point at infinity.
struct RefPoint {
  // Coordinates are plain affine residues mod p, not Montgomery form.
  Mpz x, y;
  // A default RefPoint is the point at infinity, which ref_mul relies on as its starting
  // accumulator.
  bool inf = true;
};

// Builds a four-word Montgomery group (field and order contexts, coefficient a, and a
// batch-to-affine hook) and keeps parallel GMP arithmetic for checking it. Curve must stay in one
// place: group_ points at its own method_, and the destructor frees field_ and order_.
class Curve {
 public:
  explicit Curve(const CurveParams& c) {
    mpz_set_str(p_.get(), c.p, 16);
    mpz_set_str(a_.get(), c.a, 16);
    BnPtr p = bn_from_hex(c.p), n = bn_from_hex(c.n);
    // Both contexts come from the same BN context, one for p and one for n.
    field_ = mont_ctx_new_for_modulus(p.get(), ctx_.get());
    order_ = mont_ctx_new_for_modulus(n.get(), ctx_.get());
    group_.meth = &method_;
    group_.field = field_;
    group_.order = order_;
    // Any first digit other than '0' is taken as a = -3, so only the two curve shapes above are
    // supported.
    group_.a_is_minus3 = c.a[0] != '0';
    // a is stored in Montgomery form like every other field element of the group.
    to_felem(&group_.a, a_.get());
    mpz_set_str(g_.x.get(), c.gx, 16);
    mpz_set_str(g_.y.get(), c.gy, 16);
    g_.inf = false;
  }
  ~Curve() {
    mont_ctx_free(field_);
    mont_ctx_free(order_);
  }

  const EcMontGroup* group() const { return &group_; }
  const RefPoint& g() const { return g_; }

  // mpz_export writes 64-bit little-endian words into the zeroed four-word buffer, so v must be
  // below 2^256. Multiplying by RR (R^2 mod p) with one Montgomery product gives v * R^2 / R = v *
  // R, the Montgomery form.
  void to_felem(EcFelem* out, mpz_srcptr v) const {
    std::memset(out, 0, sizeof(*out));
    mpz_export(out->words, nullptr, -1, 8, 0, 0, v);
    bn_mod_mul_mont_small(out->words, out->words, field_->RR.d, 4, field_);
  }
  // Inverse of to_felem: one Montgomery reduction removes the factor R, and the four words are
  // read back as a little-endian integer.
  void from_felem(mpz_ptr out, const EcFelem* f) const {
    BN_ULONG w[4];
    bn_from_mont_small(w, 4, f->words, 4, field_);
    mpz_import(out, 4, -1, 8, 0, 0, w);
  }
  // Infinity is encoded as all zeros, with Z = 0. Any other point gets Z = 1 in Montgomery form,
  // so X and Y are just the affine coordinates.
  EcJacobian to_jacobian(const RefPoint& pt) const {
    EcJacobian j;
    std::memset(&j, 0, sizeof(j));
    if (pt.inf) return j;
    to_felem(&j.X, pt.x.get());
    to_felem(&j.Y, pt.y.get());
    Mpz one;
    mpz_set_ui(one.get(), 1);
    to_felem(&j.Z, one.get());
    return j;
  }
  // Affine form of a Jacobian point through GMP.
  void to_ref(RefPoint* out, const EcJacobian& j) const {
    Mpz x, y, z, zi, t;
    from_felem(x.get(), &j.X);
    from_felem(y.get(), &j.Y);
    from_felem(z.get(), &j.Z);
    // Z = 0 means infinity, and the coordinates left in out are not changed.
    if (mpz_sgn(z.get()) == 0) {
      out->inf = true;
      return;
    }
    out->inf = false;
    mpz_invert(zi.get(), z.get(), p_.get());
    mpz_mul(t.get(), zi.get(), zi.get());
    mpz_mul(out->x.get(), x.get(), t.get());
    mpz_mod(out->x.get(), out->x.get(), p_.get());
    mpz_mul(t.get(), t.get(), zi.get());
    mpz_mul(out->y.get(), y.get(), t.get());
    mpz_mod(out->y.get(), out->y.get(), p_.get());
  }
  // Textbook affine addition. With equal x and y values summing to 0 mod p, the points are
  // inverses (or a doubling with y = 0), and the result is infinity.
  void ref_add(RefPoint* r, const RefPoint& a, const RefPoint& b) const {
    if (a.inf) return copy(r, b);
    if (b.inf) return copy(r, a);
    Mpz lam, t, u;
    if (mpz_cmp(a.x.get(), b.x.get()) == 0) {
      mpz_add(t.get(), a.y.get(), b.y.get());
      mpz_mod(t.get(), t.get(), p_.get());
      if (mpz_sgn(t.get()) == 0) {
        r->inf = true;
        return;
      }
      // For doubling, the slope is (3x^2 + a) / (2y), with a taken from the curve's own
      // coefficient.
      mpz_mul(lam.get(), a.x.get(), a.x.get());
      mpz_mul_ui(lam.get(), lam.get(), 3);
      mpz_add(lam.get(), lam.get(), a_.get());
      mpz_mul_ui(t.get(), a.y.get(), 2);
    } else {
      // For distinct x the slope is (y2 - y1) / (x2 - x1).
      mpz_sub(lam.get(), b.y.get(), a.y.get());
      mpz_sub(t.get(), b.x.get(), a.x.get());
    }
    mpz_invert(t.get(), t.get(), p_.get());
    mpz_mul(lam.get(), lam.get(), t.get());
    mpz_mod(lam.get(), lam.get(), p_.get());
    Mpz x3, y3;
    mpz_mul(x3.get(), lam.get(), lam.get());
    mpz_sub(x3.get(), x3.get(), a.x.get());
    mpz_sub(x3.get(), x3.get(), b.x.get());
    mpz_mod(x3.get(), x3.get(), p_.get());
    // y3 = lambda * (x1 - x3) - y1, reduced so that it is non-negative.
    mpz_sub(u.get(), a.x.get(), x3.get());
    mpz_mul(y3.get(), lam.get(), u.get());
    mpz_sub(y3.get(), y3.get(), a.y.get());
    mpz_mod(y3.get(), y3.get(), p_.get());
    mpz_set(r->x.get(), x3.get());
    mpz_set(r->y.get(), y3.get());
    r->inf = false;
  }
  // Left-to-right double-and-add from the top bit. For k = 5 (binary 101): G, then 2G, then 4G + G
  // = 5G. For k = 0 mpz_sizeinbase reports 1, bit 0 is clear, and the result stays infinity.
  void ref_mul(RefPoint* r, const RefPoint& pt, mpz_srcptr k) const {
    RefPoint acc;
    for (long i = static_cast<long>(mpz_sizeinbase(k, 2)) - 1; i >= 0; i--) {
      RefPoint d;
      ref_add(&d, acc, acc);
      copy(&acc, d);
      if (mpz_tstbit(k, static_cast<mp_bitcnt_t>(i))) {
        ref_add(&d, acc, pt);
        copy(&acc, d);
      }
    }
    copy(r, acc);
  }
  static void copy(RefPoint* r, const RefPoint& a) {
    mpz_set(r->x.get(), a.x.get());
    mpz_set(r->y.get(), a.y.get());
    r->inf = a.inf;
  }
  // Two infinities are equal. Infinity never equals a finite point, and finite points compare by
  // both coordinates.
  static bool same(const RefPoint& a, const RefPoint& b) {
    if (a.inf || b.inf) return a.inf == b.inf;
    return mpz_cmp(a.x.get(), b.x.get()) == 0 && mpz_cmp(a.y.get(), b.y.get()) == 0;
  }

 private:
  // The group's batch-to-affine hook. It inverts each Z on its own and returns 0 if any Z is zero,
  // leaving the remaining outputs unwritten.
  static int batch_to_affine(const EcMontGroup* g, EcAffine* out, const EcJacobian* in,
                             size_t count) {
    for (size_t i = 0; i < count; i++) {
      EcFelem zi, zi2, zi3;
      if (!ec_felem_non_zero_mask(g, &in[i].Z)) return 0;
      // The inverse is taken with the field context, so zi stays in Montgomery form for the
      // multiplications that follow.
      bn_mod_inverse_prime_small(zi.words, in[i].Z.words, 4, g->field);
      ec_mont_felem_sqr(g, &zi2, &zi);
      ec_mont_felem_mul(g, &zi3, &zi2, &zi);
      ec_mont_felem_mul(g, &out[i].X, &in[i].X, &zi2);
      ec_mont_felem_mul(g, &out[i].Y, &in[i].Y, &zi3);
    }
    return 1;
  }

  // Owns the BN context used while building both Montgomery contexts.
  CtxPtr ctx_{bn_ctx_new()};
  Mpz p_, a_;
  // Raw owning pointers, freed in the destructor.
  MontCtx* field_ = nullptr;
  MontCtx* order_ = nullptr;
  // Declared before group_, whose meth field points here.
  EcMontMethod method_{&Curve::batch_to_affine};
  EcMontGroup group_{};
  RefPoint g_;
};

// Parameterised over the two curve records, so each test runs for both the a = -3 and a = 0
// shapes.
class EcMontTest : public testing::TestWithParam<const CurveParams*> {};

TEST_P(EcMontTest, PointOperationsAgreeWithAffineArithmetic) {
  Curve c(*GetParam());
  const EcMontGroup* g = c.group();
  // inf is the all-zero Jacobian encoding of infinity, matching to_jacobian.
  EcJacobian G = c.to_jacobian(c.g()), inf;
  std::memset(&inf, 0, sizeof(inf));
  RefPoint got, want, g2;
  // The reference 2G that the doubling and addition paths must reproduce.
  c.ref_add(&g2, c.g(), c.g());

  EcJacobian r;
  ec_point_double_jacobian(g, &r, &G);
  c.to_ref(&got, r);
  EXPECT_TRUE(Curve::same(got, g2)) << "2G";
  ec_point_double_jacobian(g, &r, &inf);
  c.to_ref(&got, r);
  EXPECT_TRUE(got.inf) << "2 * infinity";

  // Adding G to a separate record holding the same coordinates must still be detected as a
  // doubling.
  EcJacobian G_copy = G;
  ec_point_add_jacobian(g, &r, &G, &G_copy);
  c.to_ref(&got, r);
  EXPECT_TRUE(Curve::same(got, g2)) << "G + G (distinct records)";
  ec_point_add_jacobian(g, &r, &inf, &G);
  c.to_ref(&got, r);
  EXPECT_TRUE(Curve::same(got, c.g())) << "infinity + G";
  ec_point_add_jacobian(g, &r, &G, &inf);
  c.to_ref(&got, r);
  EXPECT_TRUE(Curve::same(got, c.g())) << "G + infinity";
  EcJacobian minus_g = G;
  // -G shares X and Z with G and negates Y, so the sum must have Z = 0.
  ec_felem_neg(g, &minus_g.Y, &G.Y);
  ec_point_add_jacobian(g, &r, &G, &minus_g);
  EXPECT_EQ(ec_felem_non_zero_mask(g, &r.Z), 0u) << "G + (-G)";

  // Scalar multiplication: 0, 1, n - 1 and random scalars.
  std::mt19937_64 rng(41);
  Mpz n;
  mpz_import(n.get(), 4, -1, 8, 0, 0, g->order->N.d);
  // The scalars are 0, 1, n - 1 and four random values whose top word is shifted right once,
  // keeping them below 2^255 and so below n on both curves.
  std::vector<std::vector<BN_ULONG>> scalars = {{0, 0, 0, 0}, {1, 0, 0, 0}};
  std::vector<BN_ULONG> n_minus_1(g->order->N.d, g->order->N.d + 4);
  // The low word of n is odd for both curves, so subtracting 1 needs no borrow.
  n_minus_1[0] -= 1;
  scalars.push_back(n_minus_1);
  for (int i = 0; i < 4; i++) scalars.push_back({rng(), rng(), rng(), rng() >> 1});
  for (const auto& k : scalars) {
    EcScalar s{};
    std::memcpy(s.words, k.data(), 32);
    ec_mont_point_mul(g, &r, &G, &s);
    c.to_ref(&got, r);
    Mpz mk;
    mpz_import(mk.get(), 4, -1, 8, 0, 0, k.data());
    c.ref_mul(&want, c.g(), mk.get());
    EXPECT_TRUE(Curve::same(got, want)) << "k = " << mk.hex();
  }

  // Comb table: entry 0 is p, entry 1 is 2^stride p, entry 2 is (2^stride + 1) p.
  EcAffine comb[31];
  // A 31-entry comb table is built from G.
  ASSERT_TRUE(ec_mont_init_precomp(g, comb, &G));
  int stride = ec_mont_comb_stride(g);
  Mpz k;
  for (int index : {0, 1, 2}) {
    // Index 0 uses k = 1; index 1 sets only bit stride, giving 2^stride; index 2 then adds 1.
    mpz_set_ui(k.get(), index == 0 ? 1 : 0);
    if (index > 0) mpz_setbit(k.get(), static_cast<mp_bitcnt_t>(stride));
    if (index == 2) mpz_add_ui(k.get(), k.get(), 1);
    c.ref_mul(&want, c.g(), k.get());
    EcJacobian j;
    // Comb entries are affine, so Z is set to Montgomery 1 before the reference conversion.
    j.X = comb[index].X;
    j.Y = comb[index].Y;
    Mpz one;
    mpz_set_ui(one.get(), 1);
    c.to_felem(&j.Z, one.get());
    c.to_ref(&got, j);
    EXPECT_TRUE(Curve::same(got, want)) << "comb entry " << index;
  }
}

TEST_P(EcMontTest, FieldElements) {
  Curve c(*GetParam());
  const EcMontGroup* g = c.group();
  Mpz one;
  mpz_set_ui(one.get(), 1);
  EcFelem f1, r;
  c.to_felem(&f1, one.get());
  uint8_t out[32];
  size_t len = 0;
  // A field 1 serialises as 32 big-endian bytes with only the last byte set, so the bytes are the
  // plain value, not the Montgomery form.
  ec_mont_felem_to_bytes(g, out, &len, &f1);
  ASSERT_EQ(len, 32u);
  for (int i = 0; i < 31; i++) EXPECT_EQ(out[i], 0);
  EXPECT_EQ(out[31], 1);
  ASSERT_TRUE(ec_mont_felem_from_bytes(g, &r, out, 32));
  EXPECT_EQ(std::memcmp(r.words, f1.words, 32), 0);
  // Only full 32-byte input is accepted.
  EXPECT_FALSE(ec_mont_felem_from_bytes(g, &r, out, 31));
  uint8_t all_ones[32];
  std::memset(all_ones, 0xff, 32);
  // All-ones bytes exceed p on both curves, so they are refused rather than reduced.
  EXPECT_FALSE(ec_mont_felem_from_bytes(g, &r, all_ones, 32));

  // Exponent 0 gives the Montgomery form of 1; a * a^-1 = 1.
  BN_ULONG zero[1] = {0};
  ec_mont_felem_exp(g, &r, &f1, zero, 1);
  EXPECT_EQ(std::memcmp(r.words, f1.words, 32), 0);
  Mpz x;
  mpz_set_str(x.get(), "123456789abcdef0123456789abcdef", 16);
  EcFelem fx, inv, prod;
  c.to_felem(&fx, x.get());
  // The inverse works directly on the Montgomery form, and the product must equal Montgomery 1.
  bn_mod_inverse_prime_small(inv.words, fx.words, 4, g->field);
  ec_mont_felem_mul(g, &prod, &fx, &inv);
  EXPECT_EQ(std::memcmp(prod.words, f1.words, 32), 0);

  // Reduction of a double-width value into Montgomery form.
  BN_ULONG wide[8] = {5, 0, 0, 0, 0, 0, 0, 1};
  ec_mont_felem_reduce(g, &r, wide, 8);
  Mpz v, back;
  c.from_felem(back.get(), &r);  // r = wide * R, so back = wide mod p
  Mpz p;
  // p and v are rebuilt from the same word layout, and GMP reduces v mod p for comparison.
  mpz_import(p.get(), 4, -1, 8, 0, 0, g->field->N.d);
  mpz_import(v.get(), 8, -1, 8, 0, 0, wide);
  mpz_mod(v.get(), v.get(), p.get());
  EXPECT_EQ(mpz_cmp(back.get(), v.get()), 0);
}

TEST_P(EcMontTest, WnafTableSelect) {
  Curve c(*GetParam());
  const EcMontGroup* g = c.group();
  EcJacobian table[8];
  RefPoint multiple;
  // table[k] holds (2k + 1)G, the odd multiples 1G to 15G.
  for (int k = 0; k < 8; k++) {
    Mpz m;
    mpz_set_ui(m.get(), static_cast<unsigned long>(2 * k + 1));
    c.ref_mul(&multiple, c.g(), m.get());
    table[k] = c.to_jacobian(multiple);
  }
  EcJacobian out;
  // Digit d selects table[(|d| - 1) / 2]: digit 1 gives entry 0, and 15 gives (15 - 1) / 2 = 7.
  wnaf_table_select(g, &out, table, 1);
  EXPECT_EQ(std::memcmp(&out, &table[0], sizeof(out)), 0);
  wnaf_table_select(g, &out, table, 15);
  EXPECT_EQ(std::memcmp(&out, &table[7], sizeof(out)), 0);
  // A negative digit returns the same X and Z with Y negated, so Y plus the table's Y must be
  // zero.
  wnaf_table_select(g, &out, table, -1);
  EXPECT_EQ(std::memcmp(&out.X, &table[0].X, sizeof(out.X)), 0);
  EXPECT_EQ(std::memcmp(&out.Z, &table[0].Z, sizeof(out.Z)), 0);
  EcFelem sum;
  ec_felem_add(g, &sum, &out.Y, &table[0].Y);
  EXPECT_EQ(ec_felem_non_zero_mask(g, &sum), 0u);
  // With Y zeroed, negation must still give zero rather than p.
  std::memset(&table[0].Y, 0, sizeof(table[0].Y));
  wnaf_table_select(g, &out, table, -1);
  EXPECT_EQ(ec_felem_non_zero_mask(g, &out.Y), 0u);
}

INSTANTIATE_TEST_SUITE_P(Curves, EcMontTest, testing::Values(&kP256, &kSecp256k1),
                         [](const testing::TestParamInfo<const CurveParams*>& info) {
                           // Names the instances by the first letter of the curve name.
                           return std::string(info.param->name[0] == 'P' ? "P256" : "Secp256k1");
                         });

// With a one-word modulus, the small Montgomery routines must match 128-bit schoolbook products
// reduced mod m.
TEST(EcMontSmallTest, OneWordModulusUsesSchoolbookPath) {
  CtxPtr ctx(bn_ctx_new());
  BnPtr m = bn_from_hex("ffffffffffffffc5");  // 2^64 - 59
  MontCtx* mont = mont_ctx_new_for_modulus(m.get(), ctx.get());
  BN_ULONG a[1] = {123456789}, b[1] = {987654321}, am[1], bm[1], r[1], out[1];
  // Multiplying by RR moves a and b into Montgomery form. Their product then returns to normal
  // form through bn_from_mont_small.
  bn_mod_mul_mont_small(am, a, mont->RR.d, 1, mont);
  bn_mod_mul_mont_small(bm, b, mont->RR.d, 1, mont);
  bn_mod_mul_mont_small(r, am, bm, 1, mont);
  bn_from_mont_small(out, 1, r, 1, mont);
  // The 128-bit product of two values below 2^30 cannot overflow, and the remainder fits one word.
  unsigned __int128 want = static_cast<unsigned __int128>(a[0]) * b[0] % m->d[0];
  EXPECT_EQ(out[0], static_cast<BN_ULONG>(want));
  bn_mod_mul_mont_small(r, am, am, 1, mont);  // squaring
  bn_from_mont_small(out, 1, r, 1, mont);
  want = static_cast<unsigned __int128>(a[0]) * a[0] % m->d[0];
  EXPECT_EQ(out[0], static_cast<BN_ULONG>(want));
  mont_ctx_free(mont);
  // Ten words is wider than the small routines accept, and the process is expected to die. The low
  // bit is set so that the modulus is odd, as Montgomery arithmetic needs.
  EXPECT_DEATH(
      {
        std::mt19937_64 rng(1);
        BnPtr big = bn_test::random_bn(rng, 10);
        big->d[0] |= 1;
        MontCtx* mont10 = mont_ctx_new_for_modulus(big.get(), nullptr);
        BN_ULONG x[10] = {1};
        bn_mod_mul_mont_small(x, x, x, 10, mont10);
      },
      "");
}

}  // namespace
}  // namespace crypto
