// The P-384 and P-521 field-method records against their generator tables, with affine
// comparisons in GMP.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/bn/bn_test_util.h"
#include "crypto/ec/nistp.h"

namespace crypto {
namespace {

using bn_test::Mpz;

struct Shape {
  const char* name;
  const NistpFieldMethod* (*get)();
  const char* p_hex;
  bool montgomery;  // P-384 limbs hold x * 2^384 mod p
  int subtables;
};

const Shape kP384 = {
    "P384", p384_field_method_get,
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff000000"
    "0000000000ffffffff",
    true, 20};
const Shape kP521 = {"P521", p521_field_method_get, nullptr, false, 27};  // p = 2^521 - 1

class NistpTest : public testing::TestWithParam<const Shape*> {
 protected:
  void SetUp() override {
    rec_ = GetParam()->get();
    n_ = rec_->felem_num_limbs;
    if (GetParam()->p_hex != nullptr) {
      mpz_set_str(p_.get(), GetParam()->p_hex, 16);
    } else {
      mpz_set_ui(p_.get(), 1);
      mpz_mul_2exp(p_.get(), p_.get(), 521);
      mpz_sub_ui(p_.get(), p_.get(), 1);
    }
    if (GetParam()->montgomery) {
      mpz_set_ui(rinv_.get(), 1);
      mpz_mul_2exp(rinv_.get(), rinv_.get(), 384);
      mpz_invert(rinv_.get(), rinv_.get(), p_.get());
    } else {
      mpz_set_ui(rinv_.get(), 1);
    }
  }
  // The integer a field element stands for.
  void value(mpz_ptr out, const NistpLimb* limbs) const {
    static const int k521[19] = {28, 27, 28, 27, 28, 27, 27, 28, 27, 28,
                                 27, 28, 27, 27, 28, 27, 28, 27, 27};
    Mpz t;
    mpz_set_ui(out, 0);
    int shift = 0;
    for (size_t i = 0; i < n_; i++) {
      mpz_set_ui(t.get(), limbs[i]);
      mpz_mul_2exp(t.get(), t.get(), static_cast<mp_bitcnt_t>(shift));
      mpz_add(out, out, t.get());
      shift += n_ == 12 ? 32 : k521[i];
    }
    mpz_mul(out, out, rinv_.get());
    mpz_mod(out, out, p_.get());
  }
  // Affine x of a Jacobian point equals the affine x of a table entry (and y likewise).
  bool same_point(const NistpLimb* x, const NistpLimb* y, const NistpLimb* z, const NistpLimb* ax,
                  const NistpLimb* ay) const {
    Mpz vx, vy, vz, zi, t, wx, wy;
    value(vx.get(), x);
    value(vy.get(), y);
    value(vz.get(), z);
    value(wx.get(), ax);
    value(wy.get(), ay);
    if (mpz_invert(zi.get(), vz.get(), p_.get()) == 0) return false;
    mpz_mul(t.get(), zi.get(), zi.get());
    mpz_mul(vx.get(), vx.get(), t.get());
    mpz_mod(vx.get(), vx.get(), p_.get());
    mpz_mul(t.get(), t.get(), zi.get());
    mpz_mul(vy.get(), vy.get(), t.get());
    mpz_mod(vy.get(), vy.get(), p_.get());
    return mpz_cmp(vx.get(), wx.get()) == 0 && mpz_cmp(vy.get(), wy.get()) == 0;
  }
  const NistpLimb* table_entry(int subtable, int i, int coord) const {
    return rec_->base_point_table + ((static_cast<size_t>(subtable) * 16 + i) * 2 + coord) * n_;
  }

  const NistpFieldMethod* rec_ = nullptr;
  size_t n_ = 0;
  Mpz p_, rinv_;
};

TEST_P(NistpTest, RecordMatchesGeneratorTable) {
  EXPECT_EQ(rec_->felem_num_bits, n_ == 12 ? 384u : 521u);
  Mpz one;
  value(one.get(), rec_->felem_one);
  EXPECT_EQ(mpz_cmp_ui(one.get(), 1), 0);

  // Odd multiples of G through the record reproduce subtable 0.
  std::vector<NistpLimb> table(SCALAR_MUL_TABLE_MAX_NUM_FELEM_LIMBS);
  nistp_odd_multiples_table(rec_, table.data(), table_entry(0, 0, 0), table_entry(0, 0, 1),
                            rec_->felem_one);
  for (int k : {0, 1, 7, 15}) {
    const NistpLimb* e = table.data() + static_cast<size_t>(k) * 3 * n_;
    EXPECT_TRUE(same_point(e, e + n_, e + 2 * n_, table_entry(0, k, 0), table_entry(0, k, 1)))
        << "odd multiple " << 2 * k + 1;
  }

  // 2^(20 j) G by doublings, then entry 15 of the last subtable is 31 * 2^(20 j) G.
  int last = GetParam()->subtables - 1;
  std::vector<NistpLimb> x(table_entry(0, 0, 0), table_entry(0, 0, 0) + n_),
      y(table_entry(0, 0, 1), table_entry(0, 0, 1) + n_), z(rec_->felem_one, rec_->felem_one + n_);
  for (int i = 0; i < 20 * last; i++) {
    rec_->point_double(x.data(), y.data(), z.data(), x.data(), y.data(), z.data());
  }
  EXPECT_TRUE(
      same_point(x.data(), y.data(), z.data(), table_entry(last, 0, 0), table_entry(last, 0, 1)));
  nistp_odd_multiples_table(rec_, table.data(), x.data(), y.data(), z.data());
  const NistpLimb* e15 = table.data() + 15 * 3 * n_;
  EXPECT_TRUE(
      same_point(e15, e15 + n_, e15 + 2 * n_, table_entry(last, 15, 0), table_entry(last, 15, 1)));

  // Mixed addition with equal inputs doubles: (G + G) + G = 3G.
  std::vector<NistpLimb> x3(n_), y3(n_), z3(n_);
  rec_->point_add(x3.data(), y3.data(), z3.data(), table_entry(0, 0, 0), table_entry(0, 0, 1),
                  rec_->felem_one, 1, table_entry(0, 0, 0), table_entry(0, 0, 1), nullptr);
  std::vector<NistpLimb> x5(n_), y5(n_), z5(n_);
  rec_->point_add(x5.data(), y5.data(), z5.data(), x3.data(), y3.data(), z3.data(), 1,
                  table_entry(0, 0, 0), table_entry(0, 0, 1), nullptr);
  EXPECT_TRUE(
      same_point(x5.data(), y5.data(), z5.data(), table_entry(0, 1, 0), table_entry(0, 1, 1)))
      << "2G + G = 3G";
  EXPECT_EQ(rec_->felem_nonzero(std::vector<NistpLimb>(n_, 0).data()), 0u);
}

TEST(NistpFieldTest, P521NonzeroTreatsPAsZero) {
  const NistpFieldMethod* rec = p521_field_method_get();
  NistpLimb p[19];
  static const int k521[19] = {28, 27, 28, 27, 28, 27, 27, 28, 27, 28,
                               27, 28, 27, 27, 28, 27, 28, 27, 27};
  for (int i = 0; i < 19; i++) p[i] = (1u << k521[i]) - 1;
  EXPECT_EQ(rec->felem_nonzero(p), 0u);
  p[0] -= 1;
  EXPECT_EQ(rec->felem_nonzero(p), 0xffffffffu);
}

INSTANTIATE_TEST_SUITE_P(Curves, NistpTest, testing::Values(&kP384, &kP521),
                         [](const testing::TestParamInfo<const Shape*>& info) {
                           return std::string(info.param->name);
                         });

// A toy record over integers: a "point" is a multiple m of P held as (m, 0, z); doubling and
// addition act on m, and Z = 0 (infinity) stays 0.
void toy_double(NistpLimb* x3, NistpLimb* y3, NistpLimb* z3, const NistpLimb* x1,
                const NistpLimb* y1, const NistpLimb* z1) {
  x3[0] = 2 * x1[0];
  y3[0] = y1[0];
  z3[0] = z1[0];
}
void toy_add(NistpLimb* x3, NistpLimb* y3, NistpLimb* z3, const NistpLimb* x1, const NistpLimb* y1,
             const NistpLimb* z1, int, const NistpLimb* x2, const NistpLimb*, const NistpLimb* z2) {
  x3[0] = x1[0] + x2[0];
  y3[0] = y1[0];
  z3[0] = z1[0] & z2[0];
}

TEST(CurveHelpersTest, OddMultiplesTable) {
  NistpFieldMethod record{};
  record.felem_num_limbs = 1;
  record.point_double = toy_double;
  record.point_add = toy_add;
  NistpLimb table[SCALAR_MUL_TABLE_MAX_NUM_FELEM_LIMBS];
  NistpLimb x = 1, y = 7, z = 1;
  nistp_odd_multiples_table(&record, table, &x, &y, &z);
  for (size_t k = 0; k < 16; k++) {
    EXPECT_EQ(table[3 * k], 2 * k + 1);
    EXPECT_EQ(table[3 * k + 2], 1u);
  }
  z = 0;
  nistp_odd_multiples_table(&record, table, &x, &y, &z);
  for (size_t k = 0; k < 16; k++) EXPECT_EQ(table[3 * k + 2], 0u);
}

}  // namespace
}  // namespace crypto
