// Every Montgomery word kernel against GMP and against each other, on the same inputs.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/bn/bn_test_util.h"
#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/mont_kernels.h"
#include "crypto/bn/mont.h"

namespace crypto {
namespace {

using bn_test::BnPtr;
using bn_test::CtxPtr;
using bn_test::Mpz;
using bn_test::random_bn;

using Words = std::vector<BN_ULONG>;

// MM(a, b) = a * b * 2^(-64 num) mod n, from GMP.
Words reference_mm(const Words& a, const Words& b, const Words& n) {
  // Words are least significant first, and each import reads num 64-bit words in native byte
  // order, so a, b and n must each hold at least n.size() words.
  size_t num = n.size();
  mpz_t ma, mb, mn, r, rinv;
  mpz_inits(ma, mb, mn, r, rinv, nullptr);
  mpz_import(ma, num, -1, 8, 0, 0, a.data());
  mpz_import(mb, num, -1, 8, 0, 0, b.data());
  mpz_import(mn, num, -1, 8, 0, 0, n.data());
  mpz_set_ui(r, 1);
  mpz_mul_2exp(r, r, 64 * num);
  // The inverse of 2^(64 num) exists only because n is odd; the product a * b * rinv is then
  // reduced into [0, n).
  mpz_invert(rinv, r, mn);
  mpz_mul(ma, ma, mb);
  mpz_mul(ma, ma, rinv);
  mpz_mod(ma, ma, mn);
  // mpz_export writes only the significant words, so the zero-filled vector supplies the high
  // words and a zero result stays all zeros.
  Words out(num, 0);
  mpz_export(out.data(), nullptr, -1, 8, 0, 0, ma);
  mpz_clears(ma, mb, mn, r, rinv, nullptr);
  return out;
}

Words mod_n(const Words& x, const Words& n) {
  size_t num = n.size();
  mpz_t mx, mn;
  mpz_inits(mx, mn, nullptr);
  mpz_import(mx, num, -1, 8, 0, 0, x.data());
  mpz_import(mn, num, -1, 8, 0, 0, n.data());
  mpz_mod(mx, mx, mn);
  Words out(num, 0);
  mpz_export(out.data(), nullptr, -1, 8, 0, 0, mx);
  mpz_clears(mx, mn, nullptr);
  return out;
}

struct Case {
  Words n, a, b;
  BN_ULONG n0[2];
};

Case make_case(std::mt19937_64& rng, size_t num, int flavour) {
  Case c;
  c.n.resize(num);
  for (auto& w : c.n) w = rng();
  // The low bit makes n odd and the top bit makes it exactly num words wide.
  c.n[0] |= 1;
  c.n[num - 1] |= BN_ULONG{1} << 63;
  c.a.resize(num);
  c.b.resize(num);
  for (size_t i = 0; i < num; i++) {
    c.a[i] = rng();
    c.b[i] = rng();
  }
  if (flavour == 1) {
    // n - 1 for both: the largest fully reduced inputs.
    c.a = c.n;
    // n[0] is odd, so subtracting 1 cannot borrow and the other words stay as they are.
    c.a[0] -= 1;
    c.b = c.a;
  } else if (flavour == 2) {
    // All ones: almost reduced inputs above n.
    for (auto& w : c.a) w = ~BN_ULONG{0};
  } else {
    // Flavour 0 reduces both operands below n; under flavour 2 only a is replaced, and b keeps its
    // raw random words.
    c.a = mod_n(c.a, c.n);
    c.b = mod_n(c.b, c.n);
  }
  // Only the low word of n feeds n0, and its second word is zeroed.
  c.n0[0] = bn_mont_n0(c.n[0]);
  c.n0[1] = 0;
  return c;
}

TEST(BnKernelTest, AllWordFormsAgreeWithReference) {
  // Both capability bits must be present; without them the MULX forms are skipped and only
  // reported in the log.
  bool has_mulx = (internal::bn_cap_word2() & internal::kCapMulxAdx) == internal::kCapMulxAdx;
  if (!has_mulx) std::printf("[ SKIPPED  ] MULX/ADX forms: processor lacks BMI2/ADX\n");
  std::mt19937_64 rng(11);
  // Sizes not divisible by 4 or 8 run only the general and dispatched forms.
  for (size_t num : {2, 3, 7, 8, 12, 16, 24, 32, 33, 40, 48, 64}) {
    for (int flavour = 0; flavour < 3; flavour++) {
      SCOPED_TRACE(testing::Message() << "num " << num << " flavour " << flavour);
      Case c = make_case(rng, num, flavour);
      Words want = reference_mm(c.a, c.b, c.n);
      Words want_sq = reference_mm(c.a, c.a, c.n);
      Words r(num);
      // Kernel results are compared after reduction mod n, so a correct but not fully reduced
      // result still passes; exact equality is checked separately where the test demands it.
      auto reduced = [&](const Words& got) { return mod_n(got, c.n); };

      bn_mont_mul_words(r.data(), c.a.data(), c.b.data(), c.n.data(), c.n0, num);
      EXPECT_EQ(reduced(r), want) << "general";
      if (flavour != 2) {
        // For flavours 0 and 1 both inputs are below n, so the general form must return the exact
        // reduced value.
        EXPECT_EQ(r, want) << "general: inputs below n give a reduced result";
      }
      if (num >= 8 && num % 4 == 0) {
        bn_mont_mul_words_4x(r.data(), c.a.data(), c.b.data(), c.n.data(), c.n0, num);
        EXPECT_EQ(reduced(r), want) << "4x";
        if (has_mulx) {
          bn_mont_mul_words_4x_mulx(r.data(), c.a.data(), c.b.data(), c.n.data(), c.n0, num);
          EXPECT_EQ(reduced(r), want) << "4x mulx";
        }
      }
      if (num % 8 == 0) {
        // The third argument picks the form, 0 here and 1 in the MULX branch below; both must
        // match the Montgomery square of a.
        bn_mont_sqr_words_8x(r.data(), c.a.data(), 0, c.n.data(), c.n0, num);
        EXPECT_EQ(reduced(r), want_sq) << "8x sqr";
        if (has_mulx) {
          bn_mont_sqr_words_8x(r.data(), c.a.data(), 1, c.n.data(), c.n0, num);
          EXPECT_EQ(reduced(r), want_sq) << "8x sqr mulx";
          if (flavour != 2) {
            EXPECT_EQ(r, want_sq) << "8x sqr mulx: reduced for inputs below n";
          }
        }
      }
      // The dispatcher, in place.
      Words in_place = c.a;
      // The output aliases the first input, so the dispatched kernel must give the right product
      // when r and a are the same buffer.
      bn_mont_mul_words_dispatch(in_place.data(), in_place.data(), c.b.data(), c.n.data(), c.n0,
                                 num);
      EXPECT_EQ(reduced(in_place), want) << "dispatch";
    }
  }
}

TEST(BnKernelTest, PowerTableStoreLoadAndTableProducts) {
  std::mt19937_64 rng(12);
  for (size_t num : {3, 8, 12, 16, 32, 48}) {
    SCOPED_TRACE(testing::Message() << "num " << num);
    Case c = make_case(rng, num, 0);
    // The table holds 32 entries of num words each, addressed by the index k given to store and
    // load.
    std::vector<BN_ULONG> table(32 * num, 0);
    std::vector<Words> entries(32, Words(num));
    for (size_t k = 0; k < 32; k++) {
      for (auto& w : entries[k]) w = rng();
      // Entries are reduced below n so the loaded value can be compared word for word.
      entries[k] = mod_n(entries[k], c.n);
      bn_power_table_store(entries[k].data(), num, table.data(), k);
    }
    // The indexes cover both ends of the table and one interior entry.
    for (size_t k : {0, 1, 17, 31}) {
      Words out(num);
      bn_power_table_load_ct(out.data(), num, table.data(), k);
      EXPECT_EQ(out, entries[k]) << "power " << k;
      bn_mont_mul_table_entry(out.data(), c.a.data(), table.data(), c.n.data(), c.n0, num, k);
      // The table product must equal the Montgomery product of a with entry k once reduced.
      EXPECT_EQ(mod_n(out, c.n), reference_mm(c.a, entries[k], c.n)) << "power " << k;
      if (num % 8 == 0) {
        Words want = c.a;
        // Five Montgomery squarings of a and then one product with entry k form the reference for
        // the combined kernel.
        for (int i = 0; i < 5; i++) want = reference_mm(want, want, c.n);
        want = reference_mm(want, entries[k], c.n);
        bn_mont_sqr5_mul_table_entry(out.data(), c.a.data(), table.data(), c.n.data(), c.n0, num,
                                     k);
        EXPECT_EQ(mod_n(out, c.n), want) << "sqr5 power " << k;
      }
    }
    // num 0 writes nothing.
    std::vector<BN_ULONG> before = table;
    // With num 0 the store at index 5 must leave every table word unchanged.
    bn_power_table_store(entries[0].data(), 0, table.data(), 5);
    EXPECT_EQ(table, before);
  }
}

}  // namespace
}  // namespace crypto
