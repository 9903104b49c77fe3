// Random numbers, primality (including Wycheproof's primality_test.json) and the exponentiation
// paths under capability masks.
#include <gtest/gtest.h>

#include "crypto/bn/bn_error.h"
#include "crypto/bn/bn_test_util.h"
#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/mont.h"
#include "crypto/bn/prime.h"
#include "crypto/core/cpu.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using bn_test::bn_from_hex;
using bn_test::bn_from_u64;
using bn_test::BnPtr;
using bn_test::CtxPtr;
using bn_test::Mpz;
using bn_test::new_bn;
using bn_test::random_bn;

// Wycheproof values are big-endian two's complement.
BnPtr from_signed_be(const std::vector<uint8_t>& bytes) {
  // The bytes are first read as an unsigned magnitude.
  BnPtr bn(bn_from_be_bytes(bytes.data(), bytes.size(), nullptr));
  bn_set_minimal_width(bn.get());
  // A set top bit means a negative value, so 2^(8 * size) is subtracted: the single byte 0xff
  // reads as 255 and becomes 255 - 256 = -1. Empty input skips this step.
  if (!bytes.empty() && (bytes[0] & 0x80)) {
    BnPtr pow = new_bn();
    bn_set_bit(pow.get(), static_cast<int>(8 * bytes.size()));
    bn_sub(bn.get(), bn.get(), pow.get());
  }
  return bn;
}

TEST(BnPrimeTest, WycheproofPrimality) {
  testvec::WycheproofFile file = testvec::load_wycheproof("primality_test.json");
  CtxPtr ctx(bn_ctx_new());
  testvec::for_each_wycheproof_case(file, [&](const testvec::WycheproofGroup&,
                                              const testvec::WycheproofTest& t) {
    BnPtr value = from_signed_be(t.hex("value"));
    // Trial division on for odd case numbers, off for even ones: both paths meet the file while
    // each case runs once.
    for (int trial_division : {t.tc_id % 2}) {
      int is_prime = -1;
      // The call must succeed for every case whatever its verdict; the checks argument is 0.
      ASSERT_TRUE(bn_primality_test(&is_prime, value.get(), 0, ctx.get(), trial_division, nullptr));
      // Cases marked neither valid nor invalid only need the call to succeed.
      if (t.result == testvec::Result::kValid) {
        EXPECT_EQ(is_prime, 1) << "trial division " << trial_division;
      } else if (t.result == testvec::Result::kInvalid) {
        EXPECT_EQ(is_prime, 0) << "trial division " << trial_division;
      }
    }
  });
}

TEST(BnPrimeTest, PrimalityEdges) {
  CtxPtr ctx(bn_ctx_new());
  // Each case gives a value, the trial-division flag and the expected verdict: 0, 1 and negatives
  // are not prime, 561 is a Carmichael number that must still be found composite, and 21 = 3 * 7
  // is composite with trial division on.
  struct {
    int64_t v;
    int trial;
    int want;
  } cases[] = {{0, 0, 0}, {1, 0, 0},   {-7, 0, 0}, {2, 0, 1},  {3, 0, 1},
               {4, 0, 0}, {561, 0, 0}, {7, 1, 1},  {21, 1, 0}, {8161, 1, 1}};
  for (auto& c : cases) {
    // The number is built from the magnitude and then negated through its sign flag.
    BnPtr v = bn_from_u64(static_cast<uint64_t>(c.v < 0 ? -c.v : c.v));
    if (c.v < 0) v->neg = 1;
    int is_prime = -1;
    ASSERT_TRUE(bn_primality_test(&is_prime, v.get(), 0, ctx.get(), c.trial, nullptr));
    EXPECT_EQ(is_prime, c.want) << c.v;
  }
  // 2^127 - 1, a Mersenne prime of 127 bits.
  BnPtr m127 = bn_from_hex("7fffffffffffffffffffffffffffffff");
  EXPECT_EQ(bn_is_prime_fasttest(m127.get(), 0, ctx.get(), 1, nullptr), 1);

  // The pairs sit on each side of the sizes where the check count drops; for example 54 bits needs
  // 34 checks but 55 bits needs 27.
  for (auto [bits, checks] : {std::pair{54, 34},
                              {55, 27},
                              {307, 27},
                              {308, 8},
                              {346, 8},
                              {347, 7},
                              {400, 6},
                              {476, 5},
                              {1345, 4},
                              {3747, 3}}) {
    EXPECT_EQ(bn_primality_checks_for_bits(bits), checks) << bits;
  }

  int status = -1;
  bn_clear_errors();
  // The value 3 is refused with BN_R_INVALID_INPUT instead of being given a status.
  EXPECT_FALSE(bn_enhanced_miller_rabin(&status, bn_from_u64(3).get(), 0, ctx.get(), nullptr));
  EXPECT_EQ(bn_last_error_reason(), BN_R_INVALID_INPUT);
  // The status is 1 for the composites 9 and 15 and 0 for the prime 13.
  for (auto [v, want] : {std::pair{9, 1}, {15, 1}, {13, 0}}) {
    ASSERT_TRUE(bn_enhanced_miller_rabin(&status, bn_from_u64(v).get(), 0, ctx.get(), nullptr));
    EXPECT_EQ(status, want) << v;
  }
}

TEST(BnPrimeTest, TrialDivisionUsesMorePrimesAboveSixteenWords) {
  // 8161 * (a prime above 8161) padded to 16 or 17 words: only the wider one tries prime 1023.
  for (auto [words, found] : {std::pair{17, 1}, {16, 0}}) {
    // 8209 * 8161 fits in one word; the resize only widens the number, which changes how many
    // primes trial division tries.
    Mpz v;
    mpz_set_ui(v.get(), 8209);
    mpz_mul_ui(v.get(), v.get(), 8161);
    BnPtr bn = new_bn();
    bn_test::set_from_mpz(bn.get(), v.get());
    bn_resize_words(bn.get(), static_cast<size_t>(words));
    uint16_t prime = 0;
    // Only at 17 words does trial division return 1 and report the factor 8161; at 16 words it
    // finds none.
    EXPECT_EQ(bn_trial_division(&prime, bn.get()), found) << words;
    if (found) {
      EXPECT_EQ(prime, 8161);
    }
  }
}

TEST(BnPrimeTest, RandomNumbers) {
  BnPtr r = new_bn();
  // One bit with the top flag set forces the value 1.
  ASSERT_TRUE(bn_rand(r.get(), 1, 1, 0));
  EXPECT_TRUE(bn_is_word(r.get(), 1));
  for (int i = 0; i < 8; i++) {
    // With 64 bits, top flag 1 and bottom flag 1, the two highest bits are set (d[0] >> 62 == 3)
    // and the value is odd.
    ASSERT_TRUE(bn_rand(r.get(), 64, 1, 1));
    EXPECT_EQ(r->width, 1);
    EXPECT_EQ(r->d[0] >> 62, 3u);
    EXPECT_EQ(r->d[0] & 1, 1u);
    // With 65 bits, bit 64 sits alone in d[1] and bit 63, the second highest, is set in d[0].
    ASSERT_TRUE(bn_rand(r.get(), 65, 1, -0));
    EXPECT_EQ(r->d[1], 1u);
    EXPECT_EQ(r->d[0] >> 63, 1u);
  }
  // Zero bits yields zero.
  ASSERT_TRUE(bn_rand(r.get(), 0, -1, 0));
  EXPECT_TRUE(BN_is_zero(r.get()));
  bn_clear_errors();
  // A top flag of 2 is refused with BN_R_NOT_CALLABLE.
  EXPECT_FALSE(bn_rand(r.get(), 8, 2, 0));
  EXPECT_EQ(bn_last_error_reason(), BN_R_NOT_CALLABLE);

  BnPtr two = bn_from_u64(2), three = bn_from_u64(3), four = bn_from_u64(4);
  bn_clear_errors();
  // The range runs from 2 up to but not including 2, which is empty, so it fails with
  // BN_R_INVALID_RANGE.
  EXPECT_FALSE(bn_rand_range(r.get(), 2, two.get()));
  EXPECT_EQ(bn_last_error_reason(), BN_R_INVALID_RANGE);
  BnPtr wide_three(bignum_dup(three.get()));
  // With the bound 3 padded to three words, the only possible value is 2 and the result keeps the
  // bound's width of 3.
  bn_resize_words(wide_three.get(), 3);
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(bn_rand_range(r.get(), 2, wide_three.get()));
    EXPECT_TRUE(bn_is_word(r.get(), 2));
    EXPECT_EQ(r->width, 3);
  }
  int uniform = 0;
  // The secret variant refuses the single-value range [2, 3) that the plain variant accepts above.
  EXPECT_FALSE(bn_rand_secret_range(r.get(), &uniform, 2, three.get()));
  EXPECT_EQ(bn_last_error_reason(), BN_R_INVALID_RANGE);
  for (int i = 0; i < 16; i++) {
    // The range [2, 4) holds only 2 and 3.
    ASSERT_TRUE(bn_rand_secret_range(r.get(), &uniform, 2, four.get()));
    EXPECT_TRUE(bn_is_word(r.get(), 2) || bn_is_word(r.get(), 3));
  }
}

TEST(BnPrimeTest, GeneratePrime) {
  BnPtr p = new_bn();
  // A 2-bit request must produce 3.
  ASSERT_TRUE(bn_generate_prime(p.get(), 2, 0, nullptr, nullptr, nullptr));
  EXPECT_TRUE(bn_is_word(p.get(), 3));
  bn_clear_errors();
  // A 1-bit request fails with BN_R_BITS_TOO_SMALL.
  EXPECT_FALSE(bn_generate_prime(p.get(), 1, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(bn_last_error_reason(), BN_R_BITS_TOO_SMALL);

  ASSERT_TRUE(bn_generate_prime(p.get(), 256, 0, nullptr, nullptr, nullptr));
  // The prime must be exactly 256 bits long and pass 30 rounds of GMP's test.
  EXPECT_EQ(BN_num_bits(p.get()), 256u);
  Mpz mp(p.get());
  EXPECT_NE(mpz_probab_prime_p(mp.get(), 30), 0);

  // With the safe flag set, p and (p - 1) / 2 must both be prime; shifting the odd p right by one
  // gives (p - 1) / 2.
  ASSERT_TRUE(bn_generate_prime(p.get(), 64, 1, nullptr, nullptr, nullptr));
  Mpz safe(p.get()), half;
  mpz_fdiv_q_2exp(half.get(), safe.get(), 1);
  EXPECT_NE(mpz_probab_prime_p(safe.get(), 30), 0);
  EXPECT_NE(mpz_probab_prime_p(half.get(), 30), 0);
}

// The constant-time exponentiation under each capability mask, against GMP: the MULX forms, the
// portable 4-way forms, and (when built) the radix-29 and radix-52 exponentiations.
TEST(BnPrimeTest, ExponentiationPathsAgreeUnderCapabilityMasks) {
  // w2 is passed as the third mask word; the row with 0 always runs, while the others run only
  // when they change something on this processor.
  struct Mask {
    const char* name;
    uint32_t w2;
  } masks[] = {{"all", 0},
               {"no AVX-512", 0xC0230000},
               {"no AVX-512, BMI1/BMI2/ADX", 0xC0230000 | 0x80108},
               {"baseline", 0xC0230000 | 0x80108 | 0x20}};
  std::mt19937_64 rng(21);
  CtxPtr ctx(bn_ctx_new());
  for (const Mask& mask : masks) {
    ScopedCpuMaskForTest scoped(0, 0, mask.w2, 0);
    if (mask.w2 != 0 && !scoped.changed_anything()) {
      std::printf("[ SKIPPED  ] mask '%s' changes nothing on this processor\n", mask.name);
      continue;
    }
    for (int w : {8, 12, 16, 24, 32}) {
      // The trace names the Montgomery implementation chosen for this width under the current
      // mask.
      SCOPED_TRACE(testing::Message() << mask.name << " width " << w << " "
                                      << bn_mont_impl_name(static_cast<size_t>(w)));
      BnPtr m1 = random_bn(rng, w), m2 = random_bn(rng, w);
      // The moduli are odd with their top bit set; clearing the top bit of each base below keeps
      // it under its modulus.
      m1->d[0] |= 1;
      m2->d[0] |= 1;
      m1->d[w - 1] |= BN_ULONG{1} << 63;
      m2->d[w - 1] |= BN_ULONG{1} << 63;
      BnPtr a1 = random_bn(rng, w), a2 = random_bn(rng, w);
      a1->d[w - 1] >>= 1;
      a2->d[w - 1] >>= 1;
      // The exponents are random and use the full width.
      BnPtr p1 = random_bn(rng, w), p2 = random_bn(rng, w);
      Mpz want1, want2;
      mpz_powm(want1.get(), Mpz(a1.get()).get(), Mpz(p1.get()).get(), Mpz(m1.get()).get());
      mpz_powm(want2.get(), Mpz(a2.get()).get(), Mpz(p2.get()).get(), Mpz(m2.get()).get());
      MontCtx* mont1 = mont_ctx_new_ct(m1.get(), ctx.get());
      MontCtx* mont2 = mont_ctx_new_ct(m2.get(), ctx.get());
      BnPtr r1 = new_bn(), r2 = new_bn();
      ASSERT_TRUE(
          bn_mod_exp_mont_consttime(r1.get(), a1.get(), p1.get(), m1.get(), ctx.get(), mont1));
      EXPECT_EQ(mpz_cmp(Mpz(r1.get()).get(), want1.get()), 0);
      // The paired form computes both exponentiations in one call; r1 is overwritten and checked
      // again.
      ASSERT_TRUE(bn_mod_exp_mont_consttime_x2(r1.get(), a1.get(), p1.get(), m1.get(), mont1,
                                               r2.get(), a2.get(), p2.get(), m2.get(), mont2,
                                               ctx.get()));
      EXPECT_EQ(mpz_cmp(Mpz(r1.get()).get(), want1.get()), 0);
      EXPECT_EQ(mpz_cmp(Mpz(r2.get()).get(), want2.get()), 0);
      // The path that is not constant time reuses mont2 and must agree as well.
      ASSERT_TRUE(bn_mod_exp_mont(r2.get(), a2.get(), p2.get(), m2.get(), ctx.get(), mont2));
      EXPECT_EQ(mpz_cmp(Mpz(r2.get()).get(), want2.get()), 0);
      mont_ctx_free(mont1);
      mont_ctx_free(mont2);
    }
  }
}

}  // namespace
}  // namespace crypto
