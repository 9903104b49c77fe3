// The 29-bit-radix AVX2 and 52-bit-radix IFMA exponentiations called directly, against GMP.
// Each runs only where the processor has its extensions (the log says when one is skipped).
#include <gtest/gtest.h>

#include <vector>

#include "crypto/bn/bn_test_util.h"
#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/exp_ifma.h"
#include "crypto/bn/internal/exp_internal.h"
#include "crypto/bn/mont.h"

namespace crypto {
namespace {

using bn_test::BnPtr;
using bn_test::CtxPtr;
using bn_test::Mpz;
using bn_test::random_bn;

// This is true only when every requested bit is present.
bool has_bits(uint32_t bits) { return (internal::bn_cap_word2() & bits) == bits; }

struct ExpCase {
  BnPtr m, a, p;
  MontCtx* mont = nullptr;
  // The context built by make_case is freed when the case goes out of scope.
  ~ExpCase() { mont_ctx_free(mont); }
};

void make_case(ExpCase& c, std::mt19937_64& rng, int words, BnCtx* ctx, int flavour) {
  c.m = random_bn(rng, words);
  c.m->d[0] |= 1;
  // The modulus is odd and has its top bit set.
  c.m->d[words - 1] |= BN_ULONG{1} << 63;
  c.a = random_bn(rng, words);
  // Clearing the top bit keeps the base below m.
  c.a->d[words - 1] >>= 1;
  c.p = random_bn(rng, words);
  if (flavour == 1) {
    // Leading zero windows and a base of 1.
    for (int i = words / 2; i < words; i++) c.p->d[i] = 0;
    for (int i = 1; i < words; i++) c.a->d[i] = 0;
    c.a->d[0] = 1;
  } else if (flavour == 2) {
    // Every exponent bit set; base m - 1.
    for (int i = 0; i < words; i++) c.p->d[i] = ~BN_ULONG{0};
    bignum_copy(c.a.get(), c.m.get());
    // The low word of m is odd, so subtracting 1 cannot borrow and a is exactly m - 1.
    c.a->d[0] -= 1;
  }
  // The context is built from m alone, so a later change of p leaves it usable.
  c.mont = mont_ctx_new_ct(c.m.get(), ctx);
}

// 0 when r = a^p mod m.
int cmp_with_gmp(const BigNum* r, const ExpCase& c) {
  Mpz w;
  // GMP computes the result from the case's current a, p and m; the return is 0 on agreement and
  // nonzero otherwise.
  mpz_powm(w.get(), Mpz(c.a.get()).get(), Mpz(c.p.get()).get(), Mpz(c.m.get()).get());
  return mpz_cmp(Mpz(r).get(), w.get());
}

TEST(BnRadixExpTest, Avx2Exponentiation1024) {
  if (!has_bits(internal::kCapAvx2)) GTEST_SKIP() << "processor lacks AVX2";
  std::mt19937_64 rng(31);
  CtxPtr ctx(bn_ctx_new());
  // Storage at an offset where its first 320 bytes cross a page, and at one where they do not.
  std::vector<uint8_t> raw(internal::kExp1024Avx2StorageBytes + 8192);
  auto base = reinterpret_cast<uintptr_t>(raw.data());
  // This rounds base up to the next 4096-byte boundary, so page is at most 4095 bytes past base.
  uintptr_t page = (base + 4095) & ~uintptr_t{4095};
  // The page offsets are 0 and 3840; at 3840 the first 320 bytes cross the boundary after 256
  // bytes.
  for (uintptr_t storage_addr : {page, page + 4096 - 256}) {
    for (int flavour = 0; flavour < 3; flavour++) {
      SCOPED_TRACE(testing::Message()
                   << "flavour " << flavour << " page offset " << storage_addr % 4096);
      ExpCase c;
      make_case(c, rng, 16, ctx.get(), flavour);
      BN_ULONG result[16];
      // Sixteen words give 1024 bits; the call takes the raw words together with RR and the first
      // n0 word from the Montgomery context.
      internal::bn_mod_exp_1024_avx2(result, c.a->d, c.p->d, c.m->d, c.mont->RR.d, c.mont->n0[0],
                                     reinterpret_cast<uint8_t*>(storage_addr));
      BnPtr r = bn_test::new_bn();
      // The 16 result words are copied into a number for the comparison.
      bn_set_words(r.get(), result, 16);
      EXPECT_EQ(cmp_with_gmp(r.get(), c), 0);
    }
  }
}

TEST(BnRadixExpTest, IfmaDualExponentiation) {
  if (!has_bits(internal::kCapAvx512Ifma)) GTEST_SKIP() << "processor lacks AVX-512 IFMA";
  std::mt19937_64 rng(32);
  CtxPtr ctx(bn_ctx_new());
  // 16, 24 and 32 words give 1024, 1536 and 2048 bits, passed to the call as a bit count.
  for (int words : {16, 24, 32}) {
    for (int flavour = 0; flavour < 3; flavour++) {
      SCOPED_TRACE(testing::Message() << "bits " << 64 * words << " flavour " << flavour);
      ExpCase c1, c2;
      make_case(c1, rng, words, ctx.get(), flavour);
      // The second operand set is always flavour 0, so the edge inputs meet a random partner in
      // the same call.
      make_case(c2, rng, words, ctx.get(), 0);
      std::vector<BN_ULONG> r1(static_cast<size_t>(words)), r2(static_cast<size_t>(words));
      // A return of 1 means the size was handled.
      ASSERT_EQ(internal::bn_mod_exp2_ifma(r1.data(), c1.a->d, c1.p->d, c1.m->d, c1.mont->RR.d,
                                           c1.mont->n0[0], r2.data(), c2.a->d, c2.p->d, c2.m->d,
                                           c2.mont->RR.d, c2.mont->n0[0], 64 * words),
                1);
      BnPtr b1 = bn_test::new_bn(), b2 = bn_test::new_bn();
      bn_set_words(b1.get(), r1.data(), r1.size());
      bn_set_words(b2.get(), r2.data(), r2.size());
      EXPECT_EQ(cmp_with_gmp(b1.get(), c1), 0);
      EXPECT_EQ(cmp_with_gmp(b2.get(), c2), 0);
    }
  }
  // Another size does nothing and reports 0.
  BN_ULONG dummy[16] = {1};
  // 1000 bits matches none of the handled sizes.
  EXPECT_EQ(internal::bn_mod_exp2_ifma(dummy, dummy, dummy, dummy, dummy, 1, dummy, dummy, dummy,
                                       dummy, dummy, 1, 1000),
            0);
}

TEST(BnRadixExpTest, IfmaSelectAndDualProductAgreeWithSingle) {
  if (!has_bits(internal::kCapAvx512Ifma)) GTEST_SKIP() << "processor lacks AVX-512 IFMA";
  std::mt19937_64 rng(34);
  struct Form {
    int bits, words;
    void (*mul)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t);
    void (*mul2)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*);
    void (*select2)(uint64_t*, const uint64_t*, uint64_t, uint64_t);
  } forms[] = {{1024, 20, internal::mont52_mul_1024, internal::mont52_mul2_1024,
                internal::mont52_select2_1024},
               {1536, 32, internal::mont52_mul_1536, internal::mont52_mul2_1536,
                internal::mont52_select2_1536},
               {2048, 40, internal::mont52_mul_2048, internal::mont52_mul2_2048,
                internal::mont52_select2_2048}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.bits);
    // s is the stride of one operand in radix-52 digits, and digits = ceil(bits / 52) gives 20 for
    // 1024, 30 for 1536 and 40 for 2048, so only the 1536 form has padding (32 - 30 words).
    size_t s = static_cast<size_t>(f.words), digits = static_cast<size_t>(f.bits + 51) / 52;
    // Two odd moduli with their top bit set, two operand pairs below them.
    std::vector<BN_ULONG> tmp(static_cast<size_t>(f.bits / 64));
    std::vector<uint64_t> m(2 * s, 0), a(2 * s, 0), b(2 * s, 0);
    uint64_t k0[2];
    for (int k = 0; k < 2; k++) {
      for (auto& w : tmp) w = rng();
      tmp[0] |= 1;
      tmp.back() |= BN_ULONG{1} << 63;
      // Each k0 is taken from the modulus's low word before conversion.
      k0[k] = bn_mont_n0(tmp[0]);
      internal::bn_to_radix52(&m[k * s], s, tmp.data(), f.bits);
      for (auto& w : tmp) w = rng();
      tmp.back() >>= 1;
      internal::bn_to_radix52(&a[k * s], s, tmp.data(), f.bits);
      for (auto& w : tmp) w = rng();
      tmp.back() >>= 1;
      internal::bn_to_radix52(&b[k * s], s, tmp.data(), f.bits);
    }
    std::vector<uint64_t> dual(2 * s, 0), single(2 * s, 0);
    // The dual form takes both halves and both k0 values at once, while the single form runs once
    // per half at offset s.
    f.mul2(dual.data(), a.data(), b.data(), m.data(), k0);
    f.mul(single.data(), a.data(), b.data(), m.data(), k0[0]);
    f.mul(single.data() + s, a.data() + s, b.data() + s, m.data() + s, k0[1]);
    // Only the first digits of each half are compared, so the padding words are left unchecked.
    for (size_t j = 0; j < digits; j++) {
      EXPECT_EQ(dual[j], single[j]);
      EXPECT_EQ(dual[s + j], single[s + j]);
    }
    // A table of 32 pairs whose words name their pair and half.
    std::vector<uint64_t> table(32 * 2 * s), out(2 * s);
    for (size_t k = 0; k < 32; k++) {
      // Word j of entry k is (k << 8) | 1 in the first half and (k << 8) | 2 in the second; for
      // example entry 17's second half holds 4354.
      for (size_t j = 0; j < 2 * s; j++) table[k * 2 * s + j] = (k << 8) | (j < s ? 1 : 2);
    }
    for (auto [i0, i1] : {std::pair{0, 31}, {31, 0}, {17, 17}}) {
      // select2 takes entry i0 for the first half and entry i1 for the second; the pairs try both
      // ends each way and equal indexes.
      f.select2(out.data(), table.data(), static_cast<uint64_t>(i0), static_cast<uint64_t>(i1));
      EXPECT_EQ(out[0], (static_cast<uint64_t>(i0) << 8) | 1);
      EXPECT_EQ(out[s], (static_cast<uint64_t>(i1) << 8) | 2);
    }
  }
}

// The public sliding-window exponentiation on the common RSA sizes, edge bases included.
TEST(BnRadixExpTest, PublicExponentAgreesWithGmp) {
  std::mt19937_64 rng(35);
  CtxPtr ctx(bn_ctx_new());
  for (int words : {16, 24, 32, 48, 64}) {
    // The exponents are 3, 65537 and 2^64 - 1.
    for (uint64_t e : {uint64_t{3}, uint64_t{65537}, ~uint64_t{0}}) {
      SCOPED_TRACE(testing::Message() << 64 * words << " bits, e " << e);
      ExpCase c;
      make_case(c, rng, words, ctx.get(), 0);
      // p is replaced after the context is built, which depends only on m.
      c.p = bn_test::bn_from_u64(e);
      // Kind 0 keeps the random base below m, kind 1 sets it to 1 and kind 2 sets it to m - 1.
      for (int base_kind = 0; base_kind < 3; base_kind++) {
        if (base_kind == 1) bn_set_word(c.a.get(), 1);
        if (base_kind == 2) {
          bignum_copy(c.a.get(), c.m.get());
          c.a->d[0] -= 1;
        }
        BnPtr r = bn_test::new_bn();
        ASSERT_EQ(bn_mod_exp_mont(r.get(), c.a.get(), c.p.get(), c.m.get(), ctx.get(), c.mont), 1);
        EXPECT_EQ(cmp_with_gmp(r.get(), c), 0) << base_kind;
      }
    }
  }
}

TEST(BnRadixExpTest, Radix52ConversionRoundTrip) {
  std::mt19937_64 rng(33);
  for (int bits : {1024, 1536, 2048, 1000}) {
    // words is ceil(bits / 64); for 1000 bits that is 16 words, with the top word masked to its
    // low 40 bits.
    size_t words = static_cast<size_t>(bits + 63) / 64;
    std::vector<BN_ULONG> in(words);
    for (auto& w : in) w = rng();
    if (bits % 64) in.back() &= (BN_ULONG{1} << (bits % 64)) - 1;
    size_t digits = static_cast<size_t>(bits + 51) / 52;
    // Five spare digits preset to 0xAA check that the conversion zeroes every word past the digits
    // it needs.
    std::vector<uint64_t> d(digits + 5, 0xAA);
    internal::bn_to_radix52(d.data(), d.size(), in.data(), bits);
    for (size_t i = digits; i < d.size(); i++) EXPECT_EQ(d[i], 0u);
    // Every digit must fit in 52 bits.
    for (size_t i = 0; i < digits; i++) EXPECT_LT(d[i], uint64_t{1} << 52);
    std::vector<BN_ULONG> back(words);
    // Converting back reads only the first digits entries.
    internal::bn_from_radix52(back.data(), words, d.data(), digits);
    EXPECT_EQ(back, in) << bits;
  }
}

}  // namespace
}  // namespace crypto
