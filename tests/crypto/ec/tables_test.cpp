// Spot checks of the generated curve tables against independent GMP arithmetic.
#include <gtest/gtest.h>

#include "crypto/bn/bn_test_util.h"
#include "crypto/curve25519/curve25519.h"
#include "crypto/ec/ec_tables.h"

namespace crypto {
namespace {

using bn_test::Mpz;

void from_limbs(mpz_ptr out, const uint32_t* limbs, const int* bits, int n) {
  mpz_set_ui(out, 0);
  int shift = 0;
  Mpz t;
  for (int i = 0; i < n; i++) {
    mpz_set_ui(t.get(), limbs[i]);
    mpz_mul_2exp(t.get(), t.get(), static_cast<mp_bitcnt_t>(shift));
    mpz_add(out, out, t.get());
    shift += bits[i];
  }
}

void from_limbs64(mpz_ptr out, const uint64_t* limbs, const int* bits, int n) {
  mpz_set_ui(out, 0);
  int shift = 0;
  Mpz t;
  for (int i = 0; i < n; i++) {
    mpz_set_ui(t.get(), limbs[i]);
    mpz_mul_2exp(t.get(), t.get(), static_cast<mp_bitcnt_t>(shift));
    mpz_add(out, out, t.get());
    shift += bits[i];
  }
}

TEST(CurveTablesTest, FirstEntriesAreTheGenerators) {
  int bits32[12];
  for (int& b : bits32) b = 32;
  Mpz p, x, rinv, gx;
  mpz_set_str(p.get(),
              "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000"
              "000000ffffffff",
              16);
  mpz_set_str(gx.get(),
              "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a"
              "545e3872760ab7",
              16);
  mpz_set_ui(rinv.get(), 1);
  mpz_mul_2exp(rinv.get(), rinv.get(), 384);
  mpz_invert(rinv.get(), rinv.get(), p.get());
  from_limbs(x.get(), p384_generator_table[0][0][0], bits32, 12);
  mpz_mul(x.get(), x.get(), rinv.get());
  mpz_mod(x.get(), x.get(), p.get());
  EXPECT_EQ(mpz_cmp(x.get(), gx.get()), 0);
  from_limbs(x.get(), p384_field_one, bits32, 12);
  mpz_mul(x.get(), x.get(), rinv.get());
  mpz_mod(x.get(), x.get(), p.get());
  EXPECT_EQ(mpz_cmp_ui(x.get(), 1), 0);

  const int bits521[19] = {28, 27, 28, 27, 28, 27, 27, 28, 27, 28,
                           27, 28, 27, 27, 28, 27, 28, 27, 27};
  mpz_set_str(gx.get(),
              "c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe"
              "1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66",
              16);
  from_limbs(x.get(), p521_generator_table[0][0][0], bits521, 19);
  EXPECT_EQ(mpz_cmp(x.get(), gx.get()), 0);
  from_limbs(x.get(), p521_field_one, bits521, 19);
  EXPECT_EQ(mpz_cmp_ui(x.get(), 1), 0);

  // Ed25519: (y + x) + (y - x) = 2y with y = 4/5, so 5 * that sum = 8 (mod p).
  const int bits25519[5] = {51, 51, 51, 51, 51};
  Mpz q, a, b;
  mpz_set_ui(q.get(), 1);
  mpz_mul_2exp(q.get(), q.get(), 255);
  mpz_sub_ui(q.get(), q.get(), 19);
  const Curve25519PrecompPoint& base = curve25519_base_table[0][0];
  from_limbs64(a.get(), base.y_plus_x.v, bits25519, 5);
  from_limbs64(b.get(), base.y_minus_x.v, bits25519, 5);
  EXPECT_LT(mpz_cmp(a.get(), q.get()), 0);
  mpz_add(a.get(), a.get(), b.get());
  mpz_mul_ui(a.get(), a.get(), 5);
  mpz_mod(a.get(), a.get(), q.get());
  EXPECT_EQ(mpz_cmp_ui(a.get(), 8), 0);
}

}  // namespace
}  // namespace crypto
