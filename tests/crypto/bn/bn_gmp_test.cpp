// Differential tests against GMP over widths of 1 to 33 words.
#include <gtest/gtest.h>

#include "crypto/bn/bignum.h"
#include "crypto/bn/bn_error.h"
#include "crypto/bn/bn_test_util.h"
#include "crypto/bn/mont.h"
#include "crypto/bn/number_theory.h"

namespace crypto {
namespace {

using bn_test::BnPtr;
using bn_test::CtxPtr;
using bn_test::Mpz;
using bn_test::new_bn;
using bn_test::random_bn;

// Widths from 1 to 33 words are covered.
constexpr int kMaxWords = 33;

// Converts the result to GMP and compares. On a mismatch both values are shown in hex; mpz_get_str
// with a null buffer allocates the string, which is copied and then freed.
void expect_eq_mpz(const BigNum* got, mpz_srcptr want) {
  Mpz g(got);
  EXPECT_EQ(mpz_cmp(g.get(), want), 0) << "got " << g.hex() << "\nwant " << [&] {
    char* s = mpz_get_str(nullptr, 16, want);
    std::string out(s);
    free(s);
    return out;
  }();
}

BnPtr random_odd(std::mt19937_64& rng, int words) {
  BnPtr m = random_bn(rng, words);
  // Sets the low bit so the value can serve as a Montgomery modulus.
  m->d[0] |= 1;
  return m;
}

// A random value below m (same width as m, not minimal).
BnPtr random_below(std::mt19937_64& rng, const BigNum* m, BnCtx* ctx) {
  BnPtr a = random_bn(rng, m->width, false);
  // Reduced in place, so the width may be smaller than m's.
  bn_nnmod(a.get(), a.get(), m, ctx);
  return a;
}

TEST(BnGmpTest, AddSubMulSqrAcrossWidths) {
  std::mt19937_64 rng(1);
  CtxPtr ctx(bn_ctx_new());
  for (int wa = 1; wa <= kMaxWords; wa++) {
    // Pairs each width with its neighbours, itself, and the fixed widths 17 and 33, mixing unequal
    // lengths. The signs are random.
    for (int wb : {1, wa > 1 ? wa - 1 : 1, wa, wa + 1, 17, 33}) {
      SCOPED_TRACE(testing::Message() << "widths " << wa << " x " << wb);
      BnPtr a = random_bn(rng, wa), b = random_bn(rng, wb);
      a->neg = static_cast<int>(rng() & 1);
      b->neg = static_cast<int>(rng() & 1);
      Mpz ma(a.get()), mb(b.get()), want;
      BnPtr r = new_bn();

      ASSERT_TRUE(bn_add(r.get(), a.get(), b.get()));
      mpz_add(want.get(), ma.get(), mb.get());
      expect_eq_mpz(r.get(), want.get());

      ASSERT_TRUE(bn_sub(r.get(), a.get(), b.get()));
      mpz_sub(want.get(), ma.get(), mb.get());
      expect_eq_mpz(r.get(), want.get());

      ASSERT_TRUE(bn_mul(r.get(), a.get(), b.get(), ctx.get()));
      mpz_mul(want.get(), ma.get(), mb.get());
      expect_eq_mpz(r.get(), want.get());
      // The product width is exactly the sum of the input widths, not trimmed to the value.
      EXPECT_EQ(r->width, a->width + b->width);

      ASSERT_TRUE(bn_sqr(r.get(), a.get(), ctx.get()));
      mpz_mul(want.get(), ma.get(), ma.get());
      expect_eq_mpz(r.get(), want.get());

      // In place: r aliases an operand.
      BnPtr c(bignum_dup(a.get()));
      // The output aliases the first operand.
      ASSERT_TRUE(bn_mul(c.get(), c.get(), b.get(), ctx.get()));
      mpz_mul(want.get(), ma.get(), mb.get());
      expect_eq_mpz(c.get(), want.get());
    }
  }
}

TEST(BnGmpTest, KaratsubaSizesAgreeWithSchoolbook) {
  // 16x17 takes the Karatsuba path with j = 16, 16x18 schoolbook; 32, 48, 64 and 100 words
  // cover the recursive and part-recursive forms.
  std::mt19937_64 rng(2);
  CtxPtr ctx(bn_ctx_new());
  const std::pair<int, int> sizes[] = {{16, 16}, {16, 17}, {17, 16}, {16, 18}, {24, 25},
                                       {31, 32}, {32, 32}, {48, 47}, {64, 65}, {100, 100}};
  for (auto [wa, wb] : sizes) {
    SCOPED_TRACE(testing::Message() << wa << "x" << wb);
    BnPtr a = random_bn(rng, wa), b = random_bn(rng, wb);
    Mpz ma(a.get()), mb(b.get()), want;
    BnPtr r = new_bn();
    // Both the product and the square of a are checked for each size pair.
    ASSERT_TRUE(bn_mul(r.get(), a.get(), b.get(), ctx.get()));
    mpz_mul(want.get(), ma.get(), mb.get());
    expect_eq_mpz(r.get(), want.get());
    ASSERT_TRUE(bn_sqr(r.get(), a.get(), ctx.get()));
    mpz_mul(want.get(), ma.get(), ma.get());
    expect_eq_mpz(r.get(), want.get());
  }
}

TEST(BnGmpTest, DivisionAndReduction) {
  std::mt19937_64 rng(3);
  CtxPtr ctx(bn_ctx_new());
  for (int wn = 1; wn <= kMaxWords; wn++) {
    // Divisor widths: 1, 2, the same width, and about half.
    for (int wd : {1, 2, wn, (wn + 1) / 2}) {
      SCOPED_TRACE(testing::Message() << "num " << wn << " div " << wd);
      BnPtr n = random_bn(rng, wn), d = random_bn(rng, wd);
      n->neg = static_cast<int>(rng() & 1);
      d->neg = static_cast<int>(rng() & 1);
      Mpz mn(n.get()), md(d.get()), wq, wr;
      BnPtr q = new_bn(), r = new_bn();
      ASSERT_TRUE(bn_div(q.get(), r.get(), n.get(), d.get(), ctx.get()));
      // bn_div matches GMP's truncating division, including the signs of quotient and remainder.
      mpz_tdiv_qr(wq.get(), wr.get(), mn.get(), md.get());
      expect_eq_mpz(q.get(), wq.get());
      expect_eq_mpz(r.get(), wr.get());

      ASSERT_TRUE(bn_nnmod(r.get(), n.get(), d.get(), ctx.get()));
      // mpz_mod returns a non-negative remainder, the same rule as bn_nnmod.
      mpz_mod(wr.get(), mn.get(), md.get());
      expect_eq_mpz(r.get(), wr.get());

      // Constant-time division of the magnitudes.
      n->neg = 0;
      d->neg = 0;
      Mpz an(n.get()), ad(d.get());
      ASSERT_TRUE(bn_div_ct(q.get(), r.get(), n.get(), d.get(), BN_num_bits(d.get()), ctx.get()));
      mpz_tdiv_qr(wq.get(), wr.get(), an.get(), ad.get());
      expect_eq_mpz(q.get(), wq.get());
      expect_eq_mpz(r.get(), wr.get());
      // The constant-time outputs keep the widths of numerator and divisor rather than minimal
      // widths.
      EXPECT_EQ(q->width, n->width);
      EXPECT_EQ(r->width, d->width);
    }
  }
}

TEST(BnGmpTest, ModularArithmetic) {
  std::mt19937_64 rng(4);
  CtxPtr ctx(bn_ctx_new());
  for (int w = 1; w <= kMaxWords; w++) {
    SCOPED_TRACE(testing::Message() << "width " << w);
    // The modulus need not be odd for these operations.
    BnPtr m = random_bn(rng, w);
    BnPtr a = random_below(rng, m.get(), ctx.get()), b = random_below(rng, m.get(), ctx.get());
    Mpz mm(m.get()), ma(a.get()), mb(b.get()), want;
    BnPtr r = new_bn();

    ASSERT_TRUE(bn_mod_mul(r.get(), a.get(), b.get(), m.get(), ctx.get()));
    mpz_mul(want.get(), ma.get(), mb.get());
    mpz_mod(want.get(), want.get(), mm.get());
    expect_eq_mpz(r.get(), want.get());

    ASSERT_TRUE(bn_mod_sqr(r.get(), a.get(), m.get(), ctx.get()));
    mpz_mul(want.get(), ma.get(), ma.get());
    mpz_mod(want.get(), want.get(), mm.get());
    expect_eq_mpz(r.get(), want.get());

    ASSERT_TRUE(bn_mod_add_ct(r.get(), a.get(), b.get(), m.get(), ctx.get()));
    mpz_add(want.get(), ma.get(), mb.get());
    mpz_mod(want.get(), want.get(), mm.get());
    expect_eq_mpz(r.get(), want.get());
    // The constant-time sum is returned at the modulus width.
    EXPECT_EQ(r->width, m->width);

    ASSERT_TRUE(bn_mod_sub_ct(r.get(), a.get(), b.get(), m.get(), ctx.get()));
    mpz_sub(want.get(), ma.get(), mb.get());
    mpz_mod(want.get(), want.get(), mm.get());
    expect_eq_mpz(r.get(), want.get());

    // A shift of 70 crosses a word boundary.
    ASSERT_TRUE(bn_mod_lshift_ct(r.get(), a.get(), 70, m.get(), ctx.get()));
    mpz_mul_2exp(want.get(), ma.get(), 70);
    mpz_mod(want.get(), want.get(), mm.get());
    expect_eq_mpz(r.get(), want.get());

    // OR-ing with 2 keeps the divisor at 2 or more.
    uint16_t d = static_cast<uint16_t>(rng() | 2);
    EXPECT_EQ(bn_mod_u16_ct(a.get(), d), mpz_fdiv_ui(ma.get(), d));
  }
}

TEST(BnGmpTest, MontgomeryAndExponentiation) {
  std::mt19937_64 rng(5);
  CtxPtr ctx(bn_ctx_new());
  for (int w = 1; w <= kMaxWords; w++) {
    SCOPED_TRACE(testing::Message() << "width " << w << " kernel " << bn_mont_impl_name(w));
    BnPtr m = random_odd(rng, w);
    MontCtx* mont = mont_ctx_new_for_modulus(m.get(), ctx.get());
    MontCtx* mont_ct = mont_ctx_new_ct(m.get(), ctx.get());
    ASSERT_NE(mont, nullptr);
    ASSERT_NE(mont_ct, nullptr);
    // Both constructors derive the same RR, and the constant-time one keeps it at the full width
    // w.
    EXPECT_EQ(BN_cmp(&mont->RR, &mont_ct->RR), 0);
    EXPECT_EQ(mont_ct->RR.width, w);

    BnPtr a = random_below(rng, m.get(), ctx.get());
    // The exponent is 1 to 4 words.
    BnPtr p = random_bn(rng, 1 + static_cast<int>(rng() % 4));
    Mpz mm(m.get()), ma(a.get()), mp(p.get()), want;
    mpz_powm(want.get(), ma.get(), mp.get(), mm.get());

    BnPtr r = new_bn();
    ASSERT_TRUE(bn_mod_exp_mont(r.get(), a.get(), p.get(), m.get(), ctx.get(), mont));
    expect_eq_mpz(r.get(), want.get());
    // With a null context the routine sets up Montgomery form on its own.
    ASSERT_TRUE(bn_mod_exp_mont(r.get(), a.get(), p.get(), m.get(), ctx.get(), nullptr));
    expect_eq_mpz(r.get(), want.get());
    ASSERT_TRUE(bn_mod_exp_mont_consttime(r.get(), a.get(), p.get(), m.get(), ctx.get(), mont));
    expect_eq_mpz(r.get(), want.get());
    // Leading zero words in the exponent only add squarings of one.
    BnPtr p_wide(bignum_dup(p.get()));
    bn_resize_words(p_wide.get(), static_cast<size_t>(p->width) + 2);
    ASSERT_TRUE(
        bn_mod_exp_mont_consttime(r.get(), a.get(), p_wide.get(), m.get(), ctx.get(), nullptr));
    expect_eq_mpz(r.get(), want.get());

    // Secret exponent as wide as the modulus (the RSA shape).
    BnPtr d = random_bn(rng, w);
    Mpz md(d.get()), want_d;
    mpz_powm(want_d.get(), ma.get(), md.get(), mm.get());
    ASSERT_TRUE(bn_mod_exp_mont_consttime(r.get(), a.get(), d.get(), m.get(), ctx.get(), mont));
    expect_eq_mpz(r.get(), want_d.get());

    // Montgomery product round trip.
    BnPtr b = random_below(rng, m.get(), ctx.get());
    Mpz mb(b.get());
    BnPtr am = new_bn(), bm = new_bn();
    // aR * bR reduced gives abR, and converting back yields ab mod m.
    ASSERT_TRUE(bn_to_montgomery(am.get(), a.get(), mont, ctx.get()));
    ASSERT_TRUE(bn_to_montgomery(bm.get(), b.get(), mont, ctx.get()));
    ASSERT_TRUE(bn_mod_mul_montgomery(r.get(), am.get(), bm.get(), mont, ctx.get()));
    ASSERT_TRUE(bn_from_montgomery_copy(r.get(), r.get(), mont, ctx.get()));
    mpz_mul(want.get(), ma.get(), mb.get());
    mpz_mod(want.get(), want.get(), mm.get());
    expect_eq_mpz(r.get(), want.get());

    mont_ctx_free(mont);
    mont_ctx_free(mont_ct);
  }
}

TEST(BnGmpTest, LargeModuliUseHeapTableAndAllKernels) {
  // 20 words (heap table), 24 and 32 (8-way squaring), 36 (4-way, not 8), 64 (RSA-4096).
  std::mt19937_64 rng(6);
  CtxPtr ctx(bn_ctx_new());
  for (int w : {20, 24, 32, 36, 64}) {
    SCOPED_TRACE(testing::Message() << "width " << w);
    BnPtr m = random_odd(rng, w);
    // Setting the top bit keeps the modulus at the full w words.
    m->d[w - 1] |= BN_ULONG{1} << 63;
    BnPtr a = random_below(rng, m.get(), ctx.get());
    BnPtr p = random_bn(rng, w);
    Mpz mm(m.get()), ma(a.get()), mp(p.get()), want;
    mpz_powm(want.get(), ma.get(), mp.get(), mm.get());
    BnPtr r = new_bn();
    ASSERT_TRUE(bn_mod_exp_mont_consttime(r.get(), a.get(), p.get(), m.get(), ctx.get(), nullptr));
    expect_eq_mpz(r.get(), want.get());
    ASSERT_TRUE(bn_mod_exp_mont(r.get(), a.get(), p.get(), m.get(), ctx.get(), nullptr));
    expect_eq_mpz(r.get(), want.get());
  }
}

TEST(BnGmpTest, GcdInverseJacobi) {
  std::mt19937_64 rng(7);
  CtxPtr ctx(bn_ctx_new());
  for (int w = 1; w <= kMaxWords; w++) {
    SCOPED_TRACE(testing::Message() << "width " << w);
    // b is 1 to w words.
    BnPtr a = random_bn(rng, w), b = random_bn(rng, 1 + static_cast<int>(rng() % w));
    // A shared factor now and then.
    if (rng() & 1) {
      // Multiplying both by 6 forces a common factor.
      bn_mul_word(a.get(), 6);
      bn_mul_word(b.get(), 6);
    }
    Mpz ma(a.get()), mb(b.get()), want;
    BnPtr r = new_bn();
    ASSERT_TRUE(bn_gcd(r.get(), a.get(), b.get(), ctx.get()));
    mpz_gcd(want.get(), ma.get(), mb.get());
    expect_eq_mpz(r.get(), want.get());

    for (bool odd : {true, false}) {
      BnPtr n = random_bn(rng, w);
      if (odd) {
        n->d[0] |= 1;
      } else {
        n->d[0] &= ~BN_ULONG{1};
        // Clearing the low bit can leave zero, so 2 is used instead.
        if (BN_is_zero(n.get())) bn_set_word(n.get(), 2);
      }
      BnPtr x = random_below(rng, n.get(), ctx.get());
      if (!odd) x->d[0] |= 1;  // an inverse modulo an even n needs an odd x
      Mpz mn(n.get()), mx(x.get()), inv;
      // mpz_invert returns nonzero only when an inverse exists, which decides the branch below.
      int exists = mpz_invert(inv.get(), mx.get(), mn.get());
      bn_clear_errors();
      BigNum* got = bn_mod_inverse(r.get(), x.get(), n.get(), ctx.get());
      if (exists) {
        ASSERT_NE(got, nullptr) << "odd " << odd;
        expect_eq_mpz(r.get(), inv.get());
      } else {
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(bn_last_error_reason(), BN_R_NO_INVERSE);
      }
      if (odd) {
        // The Jacobi symbol is compared only for odd n.
        EXPECT_EQ(bn_jacobi(x.get(), n.get(), ctx.get()), mpz_jacobi(mx.get(), mn.get()));
      }
    }
  }
}

TEST(BnGmpTest, SquareRootsModuloPrimes) {
  // Primes of each residue class mod 8 and of several sizes, from GMP.
  std::mt19937_64 rng(8);
  CtxPtr ctx(bn_ctx_new());
  int found_classes[8] = {};
  for (int w = 1; w <= 9; w++) {
    for (int attempt = 0; attempt < 8; attempt++) {
      BnPtr start = random_bn(rng, w);
      Mpz mp(start.get());
      // Moves the random start to the next prime so p is prime.
      mpz_nextprime(mp.get(), mp.get());
      BnPtr p = new_bn();
      bn_test::set_from_mpz(p.get(), mp.get());
      found_classes[mpz_fdiv_ui(mp.get(), 8)]++;
      BnPtr x = random_below(rng, p.get(), ctx.get());
      BnPtr a = new_bn();
      // a = x^2 mod p is a square by construction.
      ASSERT_TRUE(bn_mod_sqr(a.get(), x.get(), p.get(), ctx.get()));
      // With a null output, bn_mod_sqrt returns a new BigNum, owned here by root.
      BnPtr root(bn_mod_sqrt(nullptr, a.get(), p.get(), ctx.get()));
      ASSERT_NE(root, nullptr) << "p = " << mp.hex();
      BnPtr check = new_bn();
      ASSERT_TRUE(bn_mod_sqr(check.get(), root.get(), p.get(), ctx.get()));
      // Either square root may come back, so their squares are compared instead of the roots.
      EXPECT_EQ(BN_cmp(check.get(), a.get()), 0);
    }
  }
  // The runs must have hit primes ≡ 1 mod 8, ≡ 3 mod 4 (classes 3 and 7), and ≡ 5 mod 8.
  EXPECT_GT(found_classes[1], 0);
  EXPECT_GT(found_classes[3] + found_classes[7], 0);
  EXPECT_GT(found_classes[5], 0);
}

}  // namespace
}  // namespace crypto
