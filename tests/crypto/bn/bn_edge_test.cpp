// Hand-picked cases: signs, widths, error reasons and boundary values.
#include <gtest/gtest.h>

#include "crypto/bn/bignum.h"
#include "crypto/bn/bn_codec.h"
#include "crypto/bn/bn_error.h"
#include "crypto/bn/bn_test_util.h"
#include "crypto/bn/mont.h"
#include "crypto/bn/number_theory.h"
#include "crypto/bytestring/bytestring.h"

namespace crypto {
namespace {

using bn_test::bn_from_hex;
using bn_test::BnPtr;
using bn_test::CtxPtr;
using bn_test::hex_of;
using bn_test::new_bn;

// Builds a BigNum from a signed value: the magnitude goes in through bn_set_word and the sign
// through neg. For example, -5 gives the word 5 with neg 1.
BnPtr S(int64_t v) {
  BnPtr bn = new_bn();
  bn_set_word(bn.get(), static_cast<BN_ULONG>(v < 0 ? -v : v));
  if (v < 0) bn->neg = 1;
  return bn;
}

// Reads the magnitude with bn_get_u64, which fails the expectation for values wider than 64 bits,
// and then applies the sign.
int64_t to_i64(const BigNum* bn) {
  uint64_t v = 0;
  EXPECT_TRUE(bn_get_u64(bn, &v));
  return bn->neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

class BnEdgeTest : public testing::Test {
 protected:
  // Clears the error queue before each test, so bn_last_error_reason and bn_error_count reflect
  // only that test's calls.
  void SetUp() override { bn_clear_errors(); }
  CtxPtr ctx_{bn_ctx_new()};
};

TEST_F(BnEdgeTest, ComparisonsAndSigns) {
  // A null operand compares above any value: (null, 1) gives 1, (1, null) gives -1, and two nulls
  // are equal.
  EXPECT_EQ(BN_cmp(nullptr, S(1).get()), 1);
  EXPECT_EQ(BN_cmp(S(1).get(), nullptr), -1);
  EXPECT_EQ(BN_cmp(nullptr, nullptr), 0);
  EXPECT_EQ(BN_cmp(S(-5).get(), S(3).get()), -1);
  // For negatives the magnitudes compare in reverse, so -5 < -3.
  EXPECT_EQ(BN_cmp(S(-5).get(), S(-3).get()), -1);
  const BN_ULONG a[] = {1, 0, 0}, b[] = {1}, c[] = {0, 1};
  // Missing high words count as zero, so {1,0,0} equals {1}, and {1} is below {0,1}, whose word 1
  // is set.
  EXPECT_EQ(bn_cmp_words_ct(a, 3, b, 1), 0);
  EXPECT_EQ(bn_cmp_words_ct(b, 1, c, 2), -1);

  struct {
    int64_t a, b, sum, diff;
  } cases[] = {{5, 5, 10, 0}, {3, 5, 8, -2}, {-3, -5, -8, 2}, {-3, 3, 0, -6}, {0, -7, -7, 7}};
  for (auto& c : cases) {
    BnPtr r = new_bn();
    ASSERT_TRUE(bn_add(r.get(), S(c.a).get(), S(c.b).get()));
    EXPECT_EQ(to_i64(r.get()), c.sum);
    // A zero sum such as -3 + 3 must not carry a negative sign.
    if (c.sum == 0) {
      EXPECT_EQ(r->neg, 0);
    }
    ASSERT_TRUE(bn_sub(r.get(), S(c.a).get(), S(c.b).get()));
    EXPECT_EQ(to_i64(r.get()), c.diff);
    if (c.diff == 0) {
      // An exact difference such as 5 - 5 must come back with no words at all.
      EXPECT_EQ(r->width, 0);
    }
  }
  BnPtr z = S(0);
  // 0 - 5 crosses zero and becomes -5.
  ASSERT_TRUE(bn_sub_word(z.get(), 5));
  EXPECT_EQ(to_i64(z.get()), -5);
  BnPtr m3 = S(-3);
  ASSERT_TRUE(bn_add_word(m3.get(), 3));
  // -3 + 3 lands on zero and drops the sign.
  EXPECT_EQ(m3->neg, 0);
  EXPECT_TRUE(BN_is_zero(m3.get()));
  BnPtr m3b = S(-3);
  // -3 + 5 crosses zero to +2.
  ASSERT_TRUE(bn_add_word(m3b.get(), 5));
  EXPECT_EQ(to_i64(m3b.get()), 2);
}

TEST_F(BnEdgeTest, WidthsAndErrors) {
  BnPtr a = S(1);
  EXPECT_FALSE(bn_lshift(a.get(), a.get(), -1));
  // A negative shift count fails with BN_R_NEGATIVE_NUMBER.
  EXPECT_EQ(bn_last_error_reason(), BN_R_NEGATIVE_NUMBER);
  bn_clear_errors();
  EXPECT_FALSE(bn_set_bit(a.get(), -1));
  EXPECT_FALSE(bn_mask_bits(a.get(), -1));
  // bn_set_bit and bn_mask_bits reject -1 but queue no error, so the count stays 0 after the clear
  // above.
  EXPECT_EQ(bn_error_count(), 0);

  // 0x800000 words is over the size limit.
  EXPECT_FALSE(bn_expand_words(a.get(), 0x800000));
  EXPECT_EQ(bn_last_error_reason(), BN_R_BIGNUM_TOO_LONG);
  // The copy keeps the static-data flag of the shared constant one, so it cannot be expanded.
  BigNum one_copy = *bignum_value_one();
  EXPECT_FALSE(bn_expand_words(&one_copy, 2));
  EXPECT_EQ(bn_last_error_reason(), BN_R_EXPAND_ON_STATIC_BIGNUM_DATA);

  BnPtr b = bn_from_hex("10000000000000000");  // 2^64
  uint64_t v = 7;
  EXPECT_FALSE(bn_get_u64(b.get(), &v));
  // 2^64 does not fit in 64 bits, and the output is left at its old value 7.
  EXPECT_EQ(v, 7u);
  EXPECT_FALSE(bn_resize_words(b.get(), 1));
  // The top word is nonzero, so shrinking to one word fails and the width stays 2.
  EXPECT_EQ(b->width, 2);
  BnPtr c = S(9);
  ASSERT_TRUE(bn_resize_words(c.get(), 4));
  EXPECT_TRUE(bn_get_u64(c.get(), &v));
  EXPECT_EQ(v, 9u);
  // Narrowing back to one word succeeds because the upper words of 9 are zero.
  ASSERT_TRUE(bn_resize_words(c.get(), 1));

  bn_clear_errors();
  BnPtr r = new_bn();
  // Sums and differences of magnitudes are never negative, whatever sign the output had.
  BnPtr neg_out = S(-1);
  // The output's earlier sign is ignored, so -1 is overwritten by 2 + 3 = 5.
  ASSERT_TRUE(bn_uadd_ct(neg_out.get(), S(2).get(), S(3).get()));
  EXPECT_EQ(to_i64(neg_out.get()), 5);
  neg_out = S(-1);
  ASSERT_TRUE(bn_usub_ct(neg_out.get(), S(3).get(), S(2).get()));
  EXPECT_EQ(to_i64(neg_out.get()), 1);
  EXPECT_FALSE(bn_usub_ct(r.get(), S(3).get(), S(5).get()));
  // The unsigned subtraction needs a >= b, and 3 - 5 fails with BN_R_ARG2_LT_ARG3.
  EXPECT_EQ(bn_last_error_reason(), BN_R_ARG2_LT_ARG3);
  BnPtr wide = S(5);
  bn_resize_words(wide.get(), 3);
  ASSERT_TRUE(bn_usub_ct(r.get(), wide.get(), S(5).get()));
  // The result keeps the wider input's width of 3 even though its value is zero.
  EXPECT_EQ(r->width, 3);
  EXPECT_TRUE(BN_is_zero(r.get()));

  BigNum embedded;
  bignum_init(&embedded);
  bn_set_word(&embedded, 4);
  // On a BigNum embedded on the stack, bignum_free releases the words and leaves d null without
  // freeing the struct.
  bignum_free(&embedded);
  EXPECT_EQ(embedded.d, nullptr);
  BN_ULONG storage[2] = {7, 0};
  BigNum static_bn{storage, 1, 2, 0, BN_FLG_STATIC_DATA};
  // With BN_FLG_STATIC_DATA, bignum_free leaves both the pointer and the caller's storage
  // untouched.
  bignum_free(&static_bn);
  EXPECT_EQ(static_bn.d, storage);
  EXPECT_EQ(storage[0], 7u);

  BnPtr w = bn_from_hex("8000000000000000");
  // 2^63 * 2 = 2^64 carries into a second word.
  ASSERT_TRUE(bn_mul_word(w.get(), 2));
  EXPECT_EQ(w->width, 2);
  // Multiplying by 0 leaves a width of 0.
  ASSERT_TRUE(bn_mul_word(w.get(), 0));
  EXPECT_EQ(w->width, 0);
}

TEST_F(BnEdgeTest, BytesAndBits) {
  const uint8_t bytes[] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The two leading zero bytes are skipped, and the 9 significant bytes 01..09 need two words.
  BnPtr a(bn_from_be_bytes(bytes, sizeof(bytes), nullptr));
  EXPECT_EQ(a->width, 2);
  EXPECT_EQ(hex_of(a.get()), "10203040506070809");
  uint8_t out[16];
  // Writes the minimal 9 bytes.
  EXPECT_EQ(bn_to_be_bytes(a.get(), out), 9u);
  // Padding to 8 bytes fails because the value needs 9.
  EXPECT_FALSE(bn_to_be_bytes_padded(out, 8, a.get()));
  // Padding to 12 bytes puts three zero bytes in front of the 01.
  ASSERT_TRUE(bn_to_be_bytes_padded(out, 12, a.get()));
  EXPECT_EQ(out[0] | out[1] | out[2], 0);
  EXPECT_EQ(out[3], 1);
  // Zero needs no bytes; an empty output may be a null pointer.
  EXPECT_EQ(bn_to_be_bytes(S(0).get(), nullptr), 0u);
  EXPECT_TRUE(bn_to_be_bytes_padded(nullptr, 0, S(0).get()));
  // The top byte is 0x01 above eight full bytes: 64 + 1 = 65 bits.
  EXPECT_EQ(BN_num_bits(a.get()), 65u);
  // bn_word_bits counts up to and including the highest set bit, and gives 0 for 0.
  EXPECT_EQ(bn_word_bits(0), 0u);
  EXPECT_EQ(bn_word_bits(~BN_ULONG{0}), 64u);
  EXPECT_EQ(bn_word_bits(1), 1u);
  BnPtr z = new_bn();
  // Setting bit 130 on zero grows it to three words, leaving 130 zero bits below that bit. Zero
  // itself reports 0.
  bn_set_bit(z.get(), 130);
  EXPECT_EQ(bn_count_low_zero_bits(z.get()), 130);
  EXPECT_EQ(bn_count_low_zero_bits(S(0).get()), 0);
  BnPtr s = new_bn();
  // 2^130 >> 67 = 2^63.
  ASSERT_TRUE(bn_rshift_secret_shift(s.get(), z.get(), 67, ctx_.get()));
  EXPECT_EQ(hex_of(s.get()), "8000000000000000");
}

TEST_F(BnEdgeTest, Division) {
  struct {
    int64_t n, d, q, r;
  } cases[] = {{7, -2, -3, 1}, {-7, 2, -3, -1}, {-7, -2, 3, -1}, {5, 7, 0, 5}, {0, 7, 0, 0}};
  for (auto& c : cases) {
    BnPtr q = new_bn(), r = new_bn();
    ASSERT_TRUE(bn_div(q.get(), r.get(), S(c.n).get(), S(c.d).get(), ctx_.get()));
    EXPECT_EQ(to_i64(q.get()), c.q) << c.n << "/" << c.d;
    EXPECT_EQ(to_i64(r.get()), c.r) << c.n << "%" << c.d;
    // A zero quotient must not be negative.
    EXPECT_EQ(q->width == 0 ? q->neg : 0, 0);
  }
  BnPtr q = new_bn(), r = new_bn();
  // (2^128 - 1) / (2^64 - 1) = 2^64 + 1 exactly, with no remainder.
  ASSERT_TRUE(bn_div(q.get(), r.get(), bn_from_hex("ffffffffffffffffffffffffffffffff").get(),
                     bn_from_hex("ffffffffffffffff").get(), ctx_.get()));
  EXPECT_EQ(hex_of(q.get()), "10000000000000001");
  EXPECT_TRUE(BN_is_zero(r.get()));
  EXPECT_FALSE(bn_div(q.get(), r.get(), S(1).get(), S(0).get(), ctx_.get()));
  EXPECT_EQ(bn_last_error_reason(), BN_R_DIV_BY_ZERO);

  // bn_nnmod always returns a value in [0, |m|) whatever the modulus sign, so -7 mod 5 and -7 mod
  // -5 are both 3.
  ASSERT_TRUE(bn_nnmod(r.get(), S(-7).get(), S(5).get(), ctx_.get()));
  EXPECT_EQ(to_i64(r.get()), 3);
  ASSERT_TRUE(bn_nnmod(r.get(), S(-7).get(), S(-5).get(), ctx_.get()));
  EXPECT_EQ(to_i64(r.get()), 3);
  // The 3 is the bit count of the divisor 7, and 100 = 14 * 7 + 2.
  ASSERT_TRUE(bn_div_ct(q.get(), r.get(), S(100).get(), S(7).get(), 3, ctx_.get()));
  EXPECT_EQ(to_i64(q.get()), 14);
  EXPECT_EQ(to_i64(r.get()), 2);
  // The constant-time division rejects a negative numerator.
  EXPECT_FALSE(bn_div_ct(q.get(), r.get(), S(-1).get(), S(7).get(), 3, ctx_.get()));
  EXPECT_EQ(bn_last_error_reason(), BN_R_NEGATIVE_NUMBER);

  BnPtr m = S(11);
  // 20 mod 11 = 9.
  ASSERT_TRUE(bn_mod_add_ct(r.get(), S(10).get(), S(10).get(), m.get(), ctx_.get()));
  EXPECT_EQ(to_i64(r.get()), 9);
  // 0 - 1 wraps to 10 mod 11.
  ASSERT_TRUE(bn_mod_sub_ct(r.get(), S(0).get(), S(1).get(), m.get(), ctx_.get()));
  EXPECT_EQ(to_i64(r.get()), 10);
  // 2^64 mod 3 = 1.
  EXPECT_EQ(bn_mod_u16_ct(bn_from_hex("10000000000000000").get(), 3), 1);
  EXPECT_EQ(bn_mod_u16_ct(S(100).get(), 1), 0);
  // A divisor of 0 returns 0, the same as a divisor of 1.
  EXPECT_EQ(bn_mod_u16_ct(S(100).get(), 0), 0);
}

TEST_F(BnEdgeTest, ScratchContextReusesRecords) {
  bn_ctx_start(ctx_.get());
  BigNum* first = bn_ctx_get(ctx_.get());
  bn_set_word(first, 42);
  // Forty more records in the same frame must all be handed out.
  for (int i = 0; i < 40; i++) ASSERT_NE(bn_ctx_get(ctx_.get()), nullptr);
  bn_ctx_end(ctx_.get());
  bn_ctx_start(ctx_.get());
  // After end and a fresh start, the first get returns the same record, now reset to zero.
  BigNum* again = bn_ctx_get(ctx_.get());
  EXPECT_EQ(again, first);
  EXPECT_TRUE(BN_is_zero(again));
  bn_ctx_end(ctx_.get());
}

TEST_F(BnEdgeTest, MontgomeryAndExponentiationEdges) {
  BnPtr r = new_bn();
  // Modulus 1 and exponent 0 gives 0; another modulus gives 1, even for base 0.
  EXPECT_TRUE(bn_mod_exp_mont(r.get(), S(0).get(), S(0).get(), S(1).get(), ctx_.get(), nullptr));
  EXPECT_TRUE(BN_is_zero(r.get()));
  EXPECT_TRUE(
      bn_mod_exp_mont_consttime(r.get(), S(0).get(), S(0).get(), S(7).get(), ctx_.get(), nullptr));
  EXPECT_EQ(to_i64(r.get()), 1);
  // A base of 7 is not below the modulus 7, giving BN_R_INPUT_NOT_REDUCED.
  EXPECT_FALSE(bn_mod_exp_mont(r.get(), S(7).get(), S(2).get(), S(7).get(), ctx_.get(), nullptr));
  EXPECT_EQ(bn_last_error_reason(), BN_R_INPUT_NOT_REDUCED);
  EXPECT_FALSE(bn_mod_exp_mont(r.get(), S(1).get(), S(2).get(), S(4).get(), ctx_.get(), nullptr));
  EXPECT_EQ(bn_last_error_reason(), BN_R_CALLED_WITH_EVEN_MODULUS);
  EXPECT_FALSE(bn_mod_exp_mont(r.get(), S(1).get(), S(2).get(), S(-7).get(), ctx_.get(), nullptr));
  EXPECT_EQ(bn_last_error_reason(), BN_R_NEGATIVE_NUMBER);

  for (auto [n, reason] : {std::pair{0, BN_R_DIV_BY_ZERO},
                           {2, BN_R_CALLED_WITH_EVEN_MODULUS},
                           {-3, BN_R_NEGATIVE_NUMBER}}) {
    bn_clear_errors();
    // A modulus of 0, 2 or -3 is refused. The queue is cleared on each round, so the reason
    // checked belongs to that round.
    EXPECT_EQ(mont_ctx_new_for_modulus(S(n).get(), ctx_.get()), nullptr);
    EXPECT_EQ(bn_last_error_reason(), reason) << n;
  }

  // R mod N for a modulus with its top bit set is R - N.
  BnPtr n = bn_from_hex("ffffffffffffffc5");  // 2^64 - 59
  MontCtx* mont = mont_ctx_new_ct(n.get(), ctx_.get());
  ASSERT_TRUE(bn_one_to_montgomery(r.get(), mont, ctx_.get()));
  // R = 2^64 for a one-word modulus, and 2^64 mod (2^64 - 59) = 59.
  EXPECT_EQ(to_i64(r.get()), 59);
  mont_ctx_free(mont);
  mont = mont_ctx_new_ct(S(3).get(), ctx_.get());
  ASSERT_TRUE(bn_one_to_montgomery(r.get(), mont, ctx_.get()));
  EXPECT_EQ(to_i64(r.get()), 1);  // 2^64 mod 3
  mont_ctx_free(mont);

  // The arguments are r, a1 = 2, p1 = 3, a2 = 3, p2 = 2, m = 11, so r = 2^3 * 3^2 = 72 mod 11 = 6.
  ASSERT_TRUE(bn_mod_exp2_mont(r.get(), S(2).get(), S(3).get(), S(3).get(), S(2).get(), S(11).get(),
                               ctx_.get(), nullptr));
  EXPECT_EQ(to_i64(r.get()), 6);
  // The window grows to 6 bits at 672 exponent bits, is 5 just below that, and is 1 for a 23-bit
  // exponent.
  EXPECT_EQ(bn_window_bits_for_exponent(672), 6);
  EXPECT_EQ(bn_window_bits_for_exponent(671), 5);
  EXPECT_EQ(bn_window_bits_for_exponent(23), 1);

  // The dual form without the dual path: both results, ANDed.
  BnPtr r2 = new_bn();
  BnPtr m1 = S(101), m2 = S(103);
  MontCtx* mont1 = mont_ctx_new_ct(m1.get(), ctx_.get());
  MontCtx* mont2 = mont_ctx_new_ct(m2.get(), ctx_.get());
  ASSERT_TRUE(bn_mod_exp_mont_consttime_x2(r.get(), S(3).get(), S(5).get(), m1.get(), mont1,
                                           r2.get(), S(4).get(), S(3).get(), m2.get(), mont2,
                                           ctx_.get()));
  // 3^5 = 243 mod 101 = 41, and 4^3 = 64 is already below 103.
  EXPECT_EQ(to_i64(r.get()), 243 % 101);
  EXPECT_EQ(to_i64(r2.get()), 64);
  mont_ctx_free(mont1);
  mont_ctx_free(mont2);
}

TEST_F(BnEdgeTest, NumberTheory) {
  BnPtr r = new_bn();
  unsigned shift = 0;
  // The constant-time gcd returns the odd part and a power-of-two shift: gcd(12, 18) = 6 = 3 *
  // 2^1.
  ASSERT_TRUE(bn_gcd_ct(r.get(), &shift, S(12).get(), S(18).get(), ctx_.get()));
  EXPECT_EQ(to_i64(r.get()), 3);
  EXPECT_EQ(shift, 1u);
  // gcd(0, 0) is 0, gcd(0, 12) is 12, and the sign is ignored, so gcd(-12, 18) = 6.
  for (auto [a, b, g] : {std::tuple{0, 0, 0}, {0, 12, 12}, {12, 18, 6}, {-12, 18, 6}}) {
    ASSERT_TRUE(bn_gcd(r.get(), S(a).get(), S(b).get(), ctx_.get()));
    EXPECT_EQ(to_i64(r.get()), g) << a << "," << b;
  }
  // 3*5 = 15 ≡ 1 mod 7. 3*3 = 9 ≡ 1 mod 8, so an even modulus works. 10 ≡ 3 mod 7, giving 5. -1 ≡
  // 6 mod 7, and 6*6 = 36 ≡ 1. Modulo 1 the result is 0.
  for (auto [a, n, inv] : {std::tuple{3, 7, 5}, {3, 8, 3}, {10, 7, 5}, {-1, 7, 6}, {0, 1, 0}}) {
    ASSERT_NE(bn_mod_inverse(r.get(), S(a).get(), S(n).get(), ctx_.get()), nullptr) << a;
    EXPECT_EQ(to_i64(r.get()), inv) << a << " mod " << n;
  }
  // 2 and 4 share the factor 2, so there is no inverse.
  EXPECT_EQ(bn_mod_inverse(r.get(), S(2).get(), S(4).get(), ctx_.get()), nullptr);
  EXPECT_EQ(bn_last_error_reason(), BN_R_NO_INVERSE);
  int no_inverse = 0;
  // The constant-time form signals the missing inverse through no_inverse as well as by returning
  // false.
  EXPECT_FALSE(bn_mod_inverse_ct(r.get(), &no_inverse, S(0).get(), S(5).get(), ctx_.get()));
  EXPECT_EQ(no_inverse, 1);

  // 2 ≡ 3^2 mod 7 gives 1; 3 is not a square mod 7, giving -1; 14 shares the factor 7, giving 0;
  // -1 gives -1 because 7 ≡ 3 mod 4.
  for (auto [a, b, j] : {std::tuple{2, 7, 1}, {3, 7, -1}, {14, 7, 0}, {-1, 7, -1}}) {
    EXPECT_EQ(bn_jacobi(S(a).get(), S(b).get(), ctx_.get()), j) << a << "/" << b;
  }
  bn_clear_errors();
  // An even modulus gives -2 and queues BN_R_CALLED_WITH_EVEN_MODULUS.
  EXPECT_EQ(bn_jacobi(S(1).get(), S(8).get(), ctx_.get()), -2);
  EXPECT_EQ(bn_last_error_reason(), BN_R_CALLED_WITH_EVEN_MODULUS);

  struct {
    int a, p, root, reason;
  } roots[] = {{2, 7, 4, 0}, {2, 13, -1, BN_R_NOT_A_SQUARE},  {4, 13, 11, 0}, {2, 17, 6, 0},
               {3, 2, 1, 0}, {4, 33, -1, BN_R_P_IS_NOT_PRIME}};
  for (auto& c : roots) {
    // Cleared so the reason checked comes from this call alone.
    bn_clear_errors();
    BigNum* got = bn_mod_sqrt(r.get(), S(c.a).get(), S(c.p).get(), ctx_.get());
    if (c.root < 0) {
      EXPECT_EQ(got, nullptr) << c.a << " mod " << c.p;
      EXPECT_EQ(bn_last_error_reason(), c.reason) << c.a << " mod " << c.p;
    } else {
      ASSERT_NE(got, nullptr) << c.a << " mod " << c.p;
      EXPECT_EQ(to_i64(r.get()), c.root) << c.a << " mod " << c.p;
    }
  }
}

TEST_F(BnEdgeTest, Text) {
  struct {
    const char* text;
    const char* hex;  // nullptr: fails
    bool neg;
  } cases[] = {
      {"123", "7b", false},
      {"-0x1F", "1f", true},
      {"0X10", "10", false},
      {"-0", "0", false},
      {"12ab", "c", false},
      {"18446744073709551616", "10000000000000000", false},
      {"100000000000000000000000000000000000000", "4b3b4ca85a86c47a098a224000000000", false},
      {"0x10000000000000000", "10000000000000000", false},
      {"0x", nullptr, false},
      {"", nullptr, false},
      {"x12", nullptr, false}};
  // Each output starts null, and bignum_free(out) runs after both outcomes.
  for (auto& c : cases) {
    BigNum* out = nullptr;
    // Accepts decimal, or hex after 0x or 0X, with an optional minus. "-0" yields a non-negative
    // zero. "12ab" keeps only the leading decimal 12 = 0xc. "0x", "" and "x12" fail.
    int ok = bn_asc2bn(&out, c.text);
    if (c.hex == nullptr) {
      EXPECT_FALSE(ok) << c.text;
    } else {
      ASSERT_TRUE(ok) << c.text;
      EXPECT_EQ(hex_of(out), std::string(c.neg ? "-" : "") + c.hex) << c.text;
      EXPECT_EQ(out->neg, c.neg ? 1 : 0);
    }
    bignum_free(out);
  }
  bn_clear_errors();
  BigNum* out = nullptr;
  EXPECT_FALSE(bn_asc2bn(&out, "x12"));
  // A text with no leading digit fails with BN_R_INVALID_INPUT.
  EXPECT_EQ(bn_last_error_reason(), BN_R_INVALID_INPUT);
  bn_clear_errors();
  EXPECT_FALSE(bn_asc2bn(&out, "0x"));
  EXPECT_EQ(bn_error_count(), 0);  // nothing follows the prefix: no error of its own
}

TEST_F(BnEdgeTest, DerIntegers) {
  struct {
    const char* hex;
    std::vector<uint8_t> der;
  } cases[] = {
      {"0", {0x02, 0x01, 0x00}},
      {"7f", {0x02, 0x01, 0x7f}},
      {"80", {0x02, 0x02, 0x00, 0x80}},
      {"100", {0x02, 0x02, 0x01, 0x00}},
      {"ffffffffffffffff", {0x02, 0x09, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}};
  for (auto& c : cases) {
    BnPtr bn = bn_from_hex(c.hex);
    CBB cbb;
    ASSERT_TRUE(cbb_init(&cbb, 16));
    ASSERT_TRUE(bn_marshal_asn1(&cbb, bn.get())) << c.hex;
    std::vector<uint8_t> got(cbb_data(&cbb), cbb_data(&cbb) + cbb_len(&cbb));
    cbb_cleanup(&cbb);
    EXPECT_EQ(got, c.der) << c.hex;
    CBS cbs;
    cbs_init(&cbs, c.der.data(), c.der.size());
    BnPtr back = new_bn();
    ASSERT_TRUE(bn_parse_asn1_unsigned(&cbs, back.get())) << c.hex;
    EXPECT_EQ(BN_cmp(back.get(), bn.get()), 0) << c.hex;
  }
  CBB cbb;
  ASSERT_TRUE(cbb_init(&cbb, 16));
  // Negative values cannot be written.
  EXPECT_FALSE(bn_marshal_asn1(&cbb, S(-1).get()));
  EXPECT_EQ(bn_last_error_reason(), BN_R_NEGATIVE_NUMBER);
  cbb_cleanup(&cbb);

  struct {
    std::vector<uint8_t> der;
    int reason;
  } bad[] = {{{0x02, 0x02, 0x00, 0x7f}, BN_R_BAD_ENCODING},
             {{0x02, 0x01, 0x80}, BN_R_NEGATIVE_NUMBER},
             {{0x02, 0x00}, BN_R_BAD_ENCODING},
             {{0x04, 0x01, 0x01}, BN_R_BAD_ENCODING}};
  for (auto& c : bad) {
    bn_clear_errors();
    CBS cbs;
    cbs_init(&cbs, c.der.data(), c.der.size());
    BnPtr out = new_bn();
    EXPECT_FALSE(bn_parse_asn1_unsigned(&cbs, out.get()));
    EXPECT_EQ(bn_last_error_reason(), c.reason);
  }
}

}  // namespace
}  // namespace crypto
