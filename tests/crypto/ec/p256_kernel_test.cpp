// The P-256 kernel variants give bit-identical results, on edge values and random ones.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/bn/bn_test_util.h"
#include "crypto/core/cpu.h"
#include "crypto/core/err.h"
#include "crypto/ec/ec.h"
#include "crypto/ec/internal/p256.h"

namespace crypto {
namespace {

using bn_test::Mpz;

struct Variant {
  const char* name;
  void (*mul)(uint64_t*, const uint64_t*, const uint64_t*);
  void (*sqr)(uint64_t*, const uint64_t*);
  void (*ord_mul)(uint64_t*, const uint64_t*, const uint64_t*);
  void (*mul_step)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, int);
};

// One row per kernel build, each giving Montgomery field multiply and square mod p, Montgomery
// multiply mod n, and the fused multiply-then-step routine; rows whose names contain "adx" or
// "avx2" are run only when the CPU reports those features.
const Variant kVariants[] = {
    {"base", p256_base::felem_mul, p256_base::felem_sqr, p256_base::scalar_mul_mont,
     p256_base::felem_mul_step},
    {"adx", p256_adx::felem_mul, p256_adx::felem_sqr, p256_adx::scalar_mul_mont,
     p256_adx::felem_mul_step},
    {"avx2", p256_avx2::felem_mul, p256_avx2::felem_sqr, p256_avx2::scalar_mul_mont,
     p256_avx2::felem_mul_step},
    {"adx_avx2", p256_adx_avx2::felem_mul, p256_adx_avx2::felem_sqr, p256_adx_avx2::scalar_mul_mont,
     p256_adx_avx2::felem_mul_step},
};

// Reads four 64-bit words as a 256-bit number, least significant word first, with each word in
// native byte order.
void to_mpz(mpz_ptr out, const uint64_t w[4]) { mpz_import(out, 4, -1, 8, 0, 0, w); }

// Each kernel's Montgomery results are checked against GMP: a product must equal a b R^-1 mod the
// modulus, with R = 2^256.
TEST(P256KernelTest, VariantsAgreeWithGmp) {
  // The CPU feature flags are initialised before the __builtin_cpu_supports queries below read
  // them.
  __builtin_cpu_init();
  const bool has_adx = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
  const bool has_avx2 = __builtin_cpu_supports("avx2");
  Mpz p, n, rinv_p, rinv_n, r;
  mpz_set_str(p.get(), "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff", 16);
  mpz_set_str(n.get(), "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", 16);
  // With R = 2^256, the inverses of R mod p and mod n turn a plain product into the Montgomery
  // product, for example a = b = R mod p gives R R R^-1 = R mod p.
  mpz_set_ui(r.get(), 1);
  mpz_mul_2exp(r.get(), r.get(), 256);
  mpz_invert(rinv_p.get(), r.get(), p.get());
  mpz_invert(rinv_n.get(), r.get(), n.get());
  // Edge values: 0, 1, p - 1 (n - 1 for the order), p - 2^32, and random values below p.
  std::vector<std::array<uint64_t, 4>> values = {
      {0, 0, 0, 0},
      {1, 0, 0, 0},
      {0xfffffffffffffffe, 0x00000000ffffffff, 0, 0xffffffff00000001},
      {0xffffffff00000000, 0x00000000ffffffff, 0, 0xffffffff00000001},
  };
  // The mask clears bit 255, so every random value is below 2^255 and so below p, whose top word
  // starts 0xffffffff.
  std::mt19937_64 rng(256);
  for (int i = 0; i < 200; i++) {
    std::array<uint64_t, 4> v;
    for (auto& w : v) w = rng();
    v[3] &= 0x7fffffffffffffff;
    values.push_back(v);
  }
  // Variants whose instructions the CPU lacks are skipped rather than failed, so on an older
  // machine only "base" (and perhaps "adx" or "avx2") is checked.
  for (const Variant& var : kVariants) {
    const bool adx = std::strstr(var.name, "adx") != nullptr;
    const bool avx2 = std::strstr(var.name, "avx2") != nullptr;
    if ((adx && !has_adx) || (avx2 && !has_avx2)) continue;
    SCOPED_TRACE(var.name);
    for (size_t i = 0; i < values.size(); i++) {
      const auto& a = values[i];
      // b is taken from another index, (i * 7 + 3) mod size, so each value is paired with a
      // different partner instead of always with itself.
      const auto& b = values[(i * 7 + 3) % values.size()];
      uint64_t got[4];
      Mpz ma, mb, want, g;
      to_mpz(ma.get(), a.data());
      to_mpz(mb.get(), b.data());
      var.mul(got, a.data(), b.data());
      mpz_mul(want.get(), ma.get(), mb.get());
      mpz_mul(want.get(), want.get(), rinv_p.get());
      mpz_mod(want.get(), want.get(), p.get());
      to_mpz(g.get(), got);
      EXPECT_EQ(mpz_cmp(g.get(), want.get()), 0) << i;
      var.sqr(got, a.data());
      mpz_mul(want.get(), ma.get(), ma.get());
      mpz_mul(want.get(), want.get(), rinv_p.get());
      mpz_mod(want.get(), want.get(), p.get());
      to_mpz(g.get(), got);
      EXPECT_EQ(mpz_cmp(g.get(), want.get()), 0) << i;
      // The product or square followed by each step the point formulas fuse into it. Every
      // fifth c is the product itself, so that the differences come out exactly zero.
      for (const bool square : {false, true}) {
        // x is the expected Montgomery product (or square) mod p that every step below starts
        // from.
        Mpz x, mc;
        mpz_mul(x.get(), ma.get(), square ? ma.get() : mb.get());
        mpz_mul(x.get(), x.get(), rinv_p.get());
        mpz_mod(x.get(), x.get(), p.get());
        std::array<uint64_t, 4> c = values[(i * 11 + 5) % values.size()];
        // For i = 0, 5, 10, ... c is set to x itself, so steps 3 and 4 (x - c and c - x) must give
        // exactly 0, which checks the reduction of a zero difference.
        if (i % 5 == 0) {
          c = {0, 0, 0, 0};
          mpz_export(c.data(), nullptr, -1, 8, 0, 0, x.get());
        }
        to_mpz(mc.get(), c.data());
        // Step numbers select the operation fused after the product: 0 keeps it, 1 doubles, 2
        // triples, 3 subtracts c, 4 subtracts it from c, 5 halves it.
        for (int step = 0; step <= 5; step++) {
          switch (step) {
            case 0:
              mpz_set(want.get(), x.get());
              break;
            case 1:
              mpz_mul_ui(want.get(), x.get(), 2);
              break;
            case 2:
              mpz_mul_ui(want.get(), x.get(), 3);
              break;
            case 3:
              mpz_sub(want.get(), x.get(), mc.get());
              break;
            case 4:
              mpz_sub(want.get(), mc.get(), x.get());
              break;
            // Halving mod odd p is multiplying by (p + 1) / 2, the inverse of 2; for example p = 7
            // gives 4, and 4 * 6 = 24 = 3 mod 7.
            default:  // x / 2 = x (p + 1) / 2
              mpz_add_ui(want.get(), p.get(), 1);
              mpz_divexact_ui(want.get(), want.get(), 2);
              mpz_mul(want.get(), want.get(), x.get());
          }
          mpz_mod(want.get(), want.get(), p.get());
          // A null b tells mul_step to square a; the same expected values then serve both the
          // product and the square passes.
          var.mul_step(got, a.data(), square ? nullptr : b.data(), c.data(), step);
          to_mpz(g.get(), got);
          EXPECT_EQ(mpz_cmp(g.get(), want.get()), 0)
              << i << " step " << step << " square " << square;
        }
      }
      // The order multiply is only checked when both inputs are below n, since values between n
      // and p are not valid scalar inputs here.
      if (mpz_cmp(ma.get(), n.get()) < 0 && mpz_cmp(mb.get(), n.get()) < 0) {
        var.ord_mul(got, a.data(), b.data());
        mpz_mul(want.get(), ma.get(), mb.get());
        mpz_mul(want.get(), want.get(), rinv_n.get());
        mpz_mod(want.get(), want.get(), n.get());
        to_mpz(g.get(), got);
        EXPECT_EQ(mpz_cmp(g.get(), want.get()), 0) << i;
      }
    }
  }
}

// The variable-time inversion used by verification: a^-1 R mod n against GMP, on the values whose
// bit patterns stress its shifts (powers of two, n - 1, long runs of ones and zeros) and random
// ones.
TEST(P256KernelTest, VartimeOrderInverseAgreesWithGmp) {
  // The fast ops of P-256 must provide the variable-time scalar inverse; the ASSERT stops the test
  // before a null pointer would be called.
  const EcGroup* g = ec_group_p256();
  ASSERT_NE(g->fast->scalar_inv_vartime, nullptr);
  Mpz n, r, want, got;
  mpz_set_str(n.get(), "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", 16);
  mpz_set_ui(r.get(), 1);
  mpz_mul_2exp(r.get(), r.get(), 256);
  // Edge inputs: 1, 2, 2^255, 2^128, n - 1, n - 2, a run of 255 ones (above n, skipped below), and
  // a single low word of ones.
  std::vector<std::array<uint64_t, 4>> values = {
      {1, 0, 0, 0},
      {2, 0, 0, 0},
      {0, 0, 0, 1ULL << 63},
      {0, 0, 1, 0},
      {0xf3b9cac2fc632550, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000},
      {0xf3b9cac2fc63254f, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000},
      {~0ULL, ~0ULL, ~0ULL, 0x7fffffffffffffff},
      {~0ULL, 0, 0, 0},
  };
  std::mt19937_64 rng(257);
  for (int i = 0; i < 300; i++) {
    std::array<uint64_t, 4> v;
    for (auto& w : v) w = rng();
    // Shifting the top word by i mod 64 spreads the random inputs over many bit lengths; a value
    // that becomes zero is replaced by 1, since zero has no inverse.
    v[3] >>= (i % 64);
    if ((v[0] | v[1] | v[2] | v[3]) == 0) v[0] = 1;
    values.push_back(v);
  }
  // With AVX the binary inverse, without it the generic route: the same results.
  for (uint32_t w1 : {0u, 1u << 28}) {
    // The scoped mask changes which CPU features the library sees only for the current loop pass,
    // and it is restored when the pass ends.
    ScopedCpuMaskForTest scoped(0, w1, 0, 0);
    for (size_t i = 0; i < values.size(); i++) {
      EcScalar a{}, out{};
      std::memcpy(a.words, values[i].data(), 32);
      Mpz ma;
      to_mpz(ma.get(), values[i].data());
      // Inputs at or above n are skipped, so every checked input has a unique inverse that GMP can
      // compute.
      if (mpz_cmp(ma.get(), n.get()) >= 0) continue;
      ASSERT_EQ(g->fast->scalar_inv_vartime(g, &out, &a), 1);
      // The expected result is in Montgomery form, a^-1 R mod n, matching what the verification
      // code feeds onward.
      mpz_invert(want.get(), ma.get(), n.get());
      mpz_mul(want.get(), want.get(), r.get());
      mpz_mod(want.get(), want.get(), n.get());
      to_mpz(got.get(), out.words);
      EXPECT_EQ(mpz_cmp(got.get(), want.get()), 0) << i << " mask " << w1;
    }
    // Zero has no inverse: 0 on both paths, nothing recorded.
    EcScalar zero{}, out{};
    // The error queue is cleared first, so error_peek_last reads 0 only if this call pushed no
    // error.
    error_queue_clear();
    EXPECT_EQ(g->fast->scalar_inv_vartime(g, &out, &zero), 0) << "mask " << w1;
    EXPECT_EQ(error_peek_last(), 0u);
  }
}

// The shift-and-subtract inversion modulo any odd m: no inverse for 0, m and a common factor;
// 1 and m - 1 are their own inverses; a >= m counts as a mod m; random values against GMP.
TEST(P256KernelTest, ModInverseVartimeEdgeCases) {
  // The P-256 order n as four 64-bit words, least significant first.
  const uint64_t n[4] = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff,
                         0xffffffff00000000};
  const uint64_t fifteen[4] = {15, 0, 0, 0};
  struct Row {
    const char* what;
    std::array<uint64_t, 4> a;
    const uint64_t* m;
    int ok;
    std::array<uint64_t, 4> want;
  };
  const std::array<uint64_t, 4> n_minus_1 = {n[0] - 1, n[1], n[2], n[3]};
  const std::vector<Row> rows = {
      {"zero", {0, 0, 0, 0}, n, 0, {}},
      {"m itself", {n[0], n[1], n[2], n[3]}, n, 0, {}},
      {"one", {1, 0, 0, 0}, n, 1, {1, 0, 0, 0}},
      {"m - 1", n_minus_1, n, 1, n_minus_1},
      {"m + 1 reads as 1", {n[0] + 1, n[1], n[2], n[3]}, n, 1, {1, 0, 0, 0}},
      {"common factor 3 of 15", {6, 0, 0, 0}, fifteen, 0, {}},
      {"2 mod 15", {2, 0, 0, 0}, fifteen, 1, {8, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    // Filling the output with 7s makes a write detectable: on a failed inversion out[0] must still
    // read 7.
    uint64_t out[4] = {7, 7, 7, 7};
    EXPECT_EQ(p256_mod_inverse_vartime(out, row.a.data(), row.m), row.ok) << row.what;
    if (row.ok) {
      EXPECT_EQ(std::memcmp(out, row.want.data(), 32), 0) << row.what;
    } else {
      EXPECT_EQ(out[0], 7u) << row.what << ": output untouched";
    }
  }
  Mpz mn, ma, want, got;
  to_mpz(mn.get(), n);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; i++) {
    // The top word is shifted right by i mod 64 to vary the length; a result of zero must return
    // 0, and any other value 1 with an inverse matching GMP's mod n.
    uint64_t a[4] = {rng(), rng(), rng(), rng() >> (i % 64)}, out[4];
    to_mpz(ma.get(), a);
    ASSERT_EQ(p256_mod_inverse_vartime(out, a, n), mpz_sgn(ma.get()) != 0 ? 1 : 0);
    if (mpz_sgn(ma.get()) == 0) continue;
    mpz_invert(want.get(), ma.get(), mn.get());
    to_mpz(got.get(), out);
    EXPECT_EQ(mpz_cmp(got.get(), want.get()), 0) << i;
  }
}

}  // namespace
}  // namespace crypto

namespace crypto {
namespace {

// Points are equal when both are at infinity, or when neither is and their 32-byte affine X and Y
// encodings match byte for byte; a failed affine conversion counts as unequal.
bool same_point(const EcGroup* g, const EcJacobian* a, const EcJacobian* b) {
  const bool ia = ec_point_is_at_infinity(g, a), ib = ec_point_is_at_infinity(g, b);
  if (ia || ib) return ia == ib;
  uint8_t ax[32], ay[32], bx[32], by[32];
  return ec_point_get_affine(g, a, ax, ay) && ec_point_get_affine(g, b, bx, by) &&
         std::memcmp(ax, bx, 32) == 0 && std::memcmp(ay, by, 32) == 0;
}

// The P-256 fixed- and variable-base multiplications against the generic Montgomery code for
// edge scalars (including values at and above n), on every kernel variant.
TEST(P256KernelTest, EdgeScalarsMatchGenericMultiplication) {
  const EcGroup* g = ec_group_p256();
  const uint64_t n[4] = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff,
                         0xffffffff00000000};
  // Scalars include n and all-ones (above n), which both kernels and the generic code must treat
  // alike.
  std::vector<std::array<uint64_t, 4>> scalars = {
      {0, 0, 0, 0},
      {1, 0, 0, 0},
      {2, 0, 0, 0},
      {n[0] - 1, n[1], n[2], n[3]},
      {n[0] - 2, n[1], n[2], n[3]},
      {n[0], n[1], n[2], n[3]},
      {0, 0, 0, 0x8000000000000000},
      {~0ull, ~0ull, ~0ull, ~0ull},
      {0x40, 0, 0, 0},                // one Booth window exactly
      {0, 0, 0, 0x1000000000000000},  // top window only
  };
  std::mt19937_64 rng(9);
  // Shifting the top word right by one keeps each random scalar below 2^255.
  for (int i = 0; i < 4; i++) scalars.push_back({rng(), rng(), rng(), rng() >> 1});
  EcKey other;
  ASSERT_TRUE(ec_key_generate(&other, g));
  const struct {
    const char* name;
    uint32_t w2;
  } masks[] = {{"all", 0},
               {"no-adx", (1u << 19) | (1u << 8) | (1u << 3)},
               {"baseline", (1u << 19) | (1u << 8) | (1u << 3) | (1u << 5)}};
  for (const auto& mask : masks) {
    // Each mask hides more CPU features from the library, and the trace records which P-256
    // implementation p256_impl_name then reports, so a mismatch names the kernel that produced it.
    ScopedCpuMaskForTest scoped(0, 0, mask.w2, 0);
    SCOPED_TRACE(p256_impl_name());
    for (const auto& s : scalars) {
      EcScalar k{};
      std::memcpy(k.words, s.data(), 32);
      EcJacobian fast, slow;
      ec_point_mul_base(g, &fast, &k);
      ec_mont_point_mul(&g->mont, &slow, &g->generator, &k);
      EXPECT_TRUE(same_point(g, &fast, &slow)) << std::hex << s[3] << " " << s[0];
      ec_point_mul(g, &fast, &other.pub, &k);
      ec_mont_point_mul(&g->mont, &slow, &other.pub, &k);
      EXPECT_TRUE(same_point(g, &fast, &slow)) << std::hex << s[3] << " " << s[0];
    }
  }
}

// The public pair g_k G + p_k P used by verification, against the generic code, on every kernel
// variant: either scalar zero, a sum that cancels, a sum of two equal terms, random scalars.
TEST(P256KernelTest, PublicPairMatchesGenericMultiplication) {
  const EcGroup* g = ec_group_p256();
  const uint64_t n[4] = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff,
                         0xffffffff00000000};
  EcKey other;
  ASSERT_TRUE(ec_key_generate(&other, g));
  std::mt19937_64 rng(11);
  const std::array<uint64_t, 4> r = {rng(), rng(), rng(), rng() >> 1};
  const std::array<uint64_t, 4> r2 = {rng(), rng(), rng(), rng() >> 1};
  const std::array<uint64_t, 4> zero = {0, 0, 0, 0};
  // n - 5 and 5: 5 G + (n - 5) G is infinity.
  const std::array<uint64_t, 4> n_minus_5 = {n[0] - 5, n[1], n[2], n[3]};
  const std::array<uint64_t, 4> five = {5, 0, 0, 0};
  const std::array<uint64_t, 4> top = {~0ull, ~0ull, ~0ull, ~0ull};
  struct Case {
    const char* name;
    std::array<uint64_t, 4> g_k, p_k;
    bool p_is_generator;
    bool infinite;
  } cases[] = {
      {"g_k zero", zero, r, false, false},
      {"p_k zero", r, zero, false, false},
      {"both zero", zero, zero, false, true},
      {"cancelling terms", five, n_minus_5, true, true},
      {"equal terms", r, r, true, false},
      {"random", r, r2, false, false},
      {"all-ones scalars", top, top, false, false},
  };
  for (uint32_t w2 : {0u, (1u << 19) | (1u << 8) | (1u << 3) | (1u << 5)}) {
    ScopedCpuMaskForTest scoped(0, 0, w2, 0);
    SCOPED_TRACE(p256_impl_name());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EcScalar gk{}, pk{};
      std::memcpy(gk.words, c.g_k.data(), 32);
      std::memcpy(pk.words, c.p_k.data(), 32);
      // "cancelling terms" and "equal terms" use G as P, so the two halves of the sum meet, either
      // cancelling or doubling; the other cases use a freshly generated public key.
      const EcJacobian* p = c.p_is_generator ? &g->generator : &other.pub;
      EcJacobian fast, a, b, slow;
      ec_point_mul_public(g, &fast, &gk, p, &pk);
      ec_mont_point_mul(&g->mont, &a, &g->generator, &gk);
      ec_mont_point_mul(&g->mont, &b, p, &pk);
      // The reference result adds the two generic products with the generic Jacobian addition.
      ec_point_add_jacobian(&g->mont, &slow, &a, &b);
      EXPECT_EQ(ec_point_is_at_infinity(g, &fast), c.infinite);
      // Affine coordinates exist only for a finite result, so the point comparison runs only when
      // infinity is not expected.
      if (!c.infinite) {
        EXPECT_TRUE(same_point(g, &fast, &slow));
      }
    }
  }
}

}  // namespace
}  // namespace crypto
