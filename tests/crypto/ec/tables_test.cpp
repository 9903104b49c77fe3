// Spot checks of the generated tables: P-256 base-table entries against the generic Montgomery
// scalar multiplication, and the Ed25519 base point against independent GMP arithmetic.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/bn/bn_test_util.h"
#include "crypto/curve25519/curve25519.h"
#include "crypto/ec/ec.h"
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
