// Spot checks of the generated tables: P-256, P-384 and P-521 base-table entries against the
// generic Montgomery scalar multiplication, and the Ed25519 base point against independent GMP
// arithmetic.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/bn/bn_test_util.h"
#include "crypto/curve25519/curve25519.h"
#include "crypto/ec/ec.h"
#include "crypto/ec/internal/ec_nistp.h"
#include "crypto/ec/internal/p256.h"

namespace crypto {
namespace {

using bn_test::Mpz;

TEST(CurveTablesTest, P256EntriesMatchGenericMultiplication) {
  const EcGroup* g = ec_group_p256();
  const struct { int row, entry; } picks[] = {{0, 0}, {0, 63}, {1, 5}, {17, 40}, {36, 0}, {36, 14}};
  for (auto pick : picks) {
    SCOPED_TRACE(pick.row * 100 + pick.entry);
    // k = (entry + 1) * 2^(7 row)
    EcScalar k{};
    const int bit = 7 * pick.row;
    const unsigned __int128 v = static_cast<unsigned __int128>(pick.entry + 1) << (bit % 64);
    k.words[bit / 64] = static_cast<uint64_t>(v);
    if (bit / 64 + 1 < 4) k.words[bit / 64 + 1] = static_cast<uint64_t>(v >> 64);
    EcJacobian want;
    ec_mont_point_mul(&g->mont, &want, &g->generator, &k);  // generic path
    uint8_t wx[32], wy[32];
    ASSERT_TRUE(ec_point_get_affine(g, &want, wx, wy));
    EcJacobian got{};
    std::memcpy(got.X.words, p256_base_table[pick.row][pick.entry], 32);
    std::memcpy(got.Y.words, p256_base_table[pick.row][pick.entry] + 4, 32);
    std::memcpy(got.Z.words, g->generator.Z.words, 32);  // one
    uint8_t gx[32], gy[32];
    ASSERT_TRUE(ec_point_get_affine(g, &got, gx, gy));
    EXPECT_EQ(0, std::memcmp(wx, gx, 32));
    EXPECT_EQ(0, std::memcmp(wy, gy, 32));
  }
}

// k G by the generic path, as big-endian affine coordinates; k is reduced modulo the order first.
void generic_multiple(const EcGroup* g, mpz_srcptr k_in, uint8_t* x, uint8_t* y) {
  Mpz k, n;
  const size_t words = static_cast<size_t>(g->order->N.width);
  mpz_import(n.get(), words, -1, sizeof(BN_ULONG), 0, 0, g->order->N.d);
  mpz_mod(k.get(), k_in, n.get());
  EcScalar s{};
  mpz_export(s.words, nullptr, -1, sizeof(BN_ULONG), 0, 0, k.get());
  EcJacobian p;
  ec_mont_point_mul(&g->mont, &p, &g->generator, &s);
  ASSERT_TRUE(ec_point_get_affine(g, &p, x, y));
}

// The first entry of the first row is G and the last entry of the last row is 31 2^(20 (rows - 1))
// G: 31 2^380 G for P-384 (20 rows) and 31 2^520 G for P-521 (27 rows).
TEST(CurveTablesTest, NistpGeneratorTableEnds) {
  struct Case {
    const EcGroup* group;
    const NistpCurveOps* ops;
    int rows;
  } cases[] = {{ec_group_p384(), ec_nistp_p384_ops(ec_group_p384()->field), 20},
               {ec_group_p521(), ec_nistp_p521_ops(), 27}};
  for (const Case& c : cases) {
    const EcGroup* g = c.group;
    const size_t n = c.ops->felem_num_limbs, fb = g->field_bytes;
    SCOPED_TRACE(fb);
    // Affine coordinates of a table point as big-endian bytes.
    auto table_point = [&](int row, int entry, uint8_t* x, uint8_t* y) {
      const NistpLimb* e = c.ops->scalar_mul_base_table + (16 * row + entry) * 2 * n;
      if (fb == 48) {  // Montgomery form of the group's field, so the group reads it directly
        EcJacobian p{};
        std::memcpy(p.X.words, e, 48);
        std::memcpy(p.Y.words, e + n, 48);
        p.Z = g->generator.Z;
        ASSERT_TRUE(ec_point_get_affine(g, &p, x, y));
      } else {  // plain values in 58-bit limbs
        for (int coord = 0; coord < 2; coord++) {
          BN_ULONG w[9];
          p521_to_words(w, e + coord * n);
          uint8_t* out = coord == 0 ? x : y;
          for (size_t i = 0; i < fb; i++)
            out[fb - 1 - i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
        }
      }
    };
    uint8_t wx[EC_MAX_BYTES], wy[EC_MAX_BYTES], gx[EC_MAX_BYTES], gy[EC_MAX_BYTES];
    Mpz k;
    mpz_set_ui(k.get(), 1);
    generic_multiple(g, k.get(), wx, wy);
    table_point(0, 0, gx, gy);
    EXPECT_EQ(0, std::memcmp(wx, gx, fb));
    EXPECT_EQ(0, std::memcmp(wy, gy, fb));
    mpz_set_ui(k.get(), 31);
    mpz_mul_2exp(k.get(), k.get(), static_cast<mp_bitcnt_t>(20 * (c.rows - 1)));
    generic_multiple(g, k.get(), wx, wy);
    table_point(c.rows - 1, 15, gx, gy);
    EXPECT_EQ(0, std::memcmp(wx, gx, fb));
    EXPECT_EQ(0, std::memcmp(wy, gy, fb));
  }
}

// The records' one: 2^384 mod p for P-384 (as 32-bit limbs 1, ffffffff, ffffffff, 0, 1, then
// zeros), the plain 1 for P-521.
TEST(CurveTablesTest, NistpRecordOne) {
  const uint32_t want384[12] = {1, 0xffffffff, 0xffffffff, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  const NistpCurveOps* p384 = ec_nistp_p384_ops(ec_group_p384()->field);
  EXPECT_EQ(p384->felem_num_bits, 384u);
  for (size_t i = 0; i < 12; i++) {
    EXPECT_EQ(static_cast<uint32_t>(p384->felem_one[i / 2] >> (32 * (i % 2))), want384[i]) << i;
  }
  const NistpCurveOps* p521 = ec_nistp_p521_ops();
  EXPECT_EQ(p521->felem_num_bits, 521u);
  BN_ULONG w[9];
  p521_to_words(w, p521->felem_one);
  EXPECT_EQ(w[0], 1u);
  for (int i = 1; i < 9; i++) EXPECT_EQ(w[i], 0u) << i;
}

void from_limbs64(mpz_ptr out, const uint64_t* limbs, int n) {
  mpz_set_ui(out, 0);
  Mpz t;
  for (int i = 0; i < n; i++) {
    mpz_set_ui(t.get(), limbs[i]);
    mpz_mul_2exp(t.get(), t.get(), static_cast<mp_bitcnt_t>(51 * i));
    mpz_add(out, out, t.get());
  }
}

TEST(CurveTablesTest, Ed25519BasePoint) {
  // (y + x) + (y - x) = 2y with y = 4/5, so 5 * that sum = 8 (mod p).
  Mpz q, a, b;
  mpz_set_ui(q.get(), 1);
  mpz_mul_2exp(q.get(), q.get(), 255);
  mpz_sub_ui(q.get(), q.get(), 19);
  const Curve25519PrecompPoint& base = curve25519_base_table[0][0];
  from_limbs64(a.get(), base.y_plus_x.v, 5);
  from_limbs64(b.get(), base.y_minus_x.v, 5);
  EXPECT_LT(mpz_cmp(a.get(), q.get()), 0);
  mpz_add(a.get(), a.get(), b.get());
  mpz_mul_ui(a.get(), a.get(), 5);
  mpz_mod(a.get(), a.get(), q.get());
  EXPECT_EQ(mpz_cmp_ui(a.get(), 8), 0);
}

}  // namespace
}  // namespace crypto
