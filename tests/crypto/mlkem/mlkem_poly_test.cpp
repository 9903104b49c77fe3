// Ring arithmetic, sampling and encodings of ML-KEM against the values the scheme fixes.

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/digest/keccak.h"
#include "crypto/mlkem/internal/mlkem_poly.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto::mlkem {
namespace {

int mod_q(int x) { return ((x % kQ) + kQ) % kQ; }

TEST(MlKemPoly, ZetaTableIsBitReversedMontgomeryPowersOf17) {
  const std::int16_t first[8] = {-1044, -758, -359, -1517, 1493, 1422, 287, 202};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(mlkem_zetas[i], first[i]) << i;
  for (int z : mlkem_zetas) EXPECT_LE(std::abs(z), 1664);
}

TEST(MlKemPoly, Reductions) {
  struct Case {
    std::int16_t in;
    std::int16_t barrett;
    std::int16_t canonical;
  } cases[] = {{3329, 0, 0}, {-3329, 0, 0}, {1665, -1664, 1665}, {32767, -523, 2806}};
  for (const auto& c : cases) {
    EXPECT_EQ(barrett_reduce(c.in), c.barrett) << c.in;
    MlKemPoly p{};
    p.c[0] = c.in;
    poly_reduce(&p);
    EXPECT_EQ(p.c[0], c.canonical) << c.in;
  }
  for (int x = -3328; x <= 3328; x += 97) {
    EXPECT_EQ(mod_q(montgomery_reduce(65536 * x)), mod_q(x));
    // fqmul(x, 1) divides by R = 2^16; R^-1 mod q = 169.
    EXPECT_EQ(mod_q(fqmul(static_cast<std::int16_t>(x), 1)), mod_q(x * 169));
  }
}

// The reductions at the ends of their input ranges, evaluated at compile time: there a signed
// overflow is an error whatever the compiler, where g++'s sanitizer misses a product that is
// narrowed at once. The accumulator of four rank-4 products reaches ±2·4·3328·32767 and more.
constexpr bool montgomery_reduce_is_exact(std::int32_t a) {
  const std::int32_t r = montgomery_reduce(a);
  const std::int64_t diff = std::int64_t{r} * 65536 - a;  // r·R ≡ a (mod q)
  const std::int32_t bound = kQ + (a > 0 ? a : -a) / 65536;
  return diff % kQ == 0 && r > -bound && r < bound;
}
static_assert(montgomery_reduce_is_exact(-21449165));
static_assert(montgomery_reduce_is_exact(2147483647 - 32768 * kQ));
static_assert(montgomery_reduce_is_exact(-2147483647 + 32768 * kQ));
static_assert(montgomery_reduce_is_exact(8 * 3328 * 32767));
static_assert(montgomery_reduce_is_exact(-8 * 3328 * 32767));
static_assert(montgomery_reduce_is_exact(32768 * kQ - 1));
static_assert(fqmul(-32768, -32768) == montgomery_reduce(1073741824));
static_assert(barrett_reduce(-32768) == -32768 + 10 * kQ);

// Negacyclic product through the NTT: X · X^255 = X^256 = −1.
// The 16-bit forms of the reductions equal their 32-bit definitions.
TEST(MlKemPoly, SixteenBitReductionsMatchDefinitions) {
  for (int a = -32768; a <= 32767; ++a) {
    const int t = (20159 * a + (1 << 25)) >> 26;
    ASSERT_EQ(barrett_reduce(static_cast<std::int16_t>(a)), a - t * kQ) << a;
  }
  for (int a = -32768; a <= 32767; a += 7) {
    for (int b : {-1664, -1044, -1, 0, 1, 17, 1353, 1441, 1664, 3328, 26631, -26631}) {
      ASSERT_EQ(fqmul(static_cast<std::int16_t>(a), static_cast<std::int16_t>(b)),
                montgomery_reduce(a * b))
          << a << " " << b;
    }
  }
}

TEST(MlKemPoly, NttProductWrapsNegacyclically) {
  MlKemPoly a[2] = {}, b[2] = {}, out;
  a[0].c[1] = 1;
  b[0].c[255] = 1;
  poly_ntt(&a[0]);
  poly_ntt(&a[1]);
  poly_ntt(&b[0]);
  poly_ntt(&b[1]);
  std::int16_t cache[256];
  poly_mulcache_compute(cache, &b[0]);
  poly_mulcache_compute(cache + 128, &b[1]);
  polyvec_basemul_acc(&out, a, b, cache, 2);
  poly_invntt_tomont(&out);
  EXPECT_EQ(mod_q(out.c[0]), kQ - 1);
  for (int i = 1; i < 256; ++i) ASSERT_EQ(mod_q(out.c[i]), 0) << i;

  // Round trip of small coefficients gives the input times R.
  MlKemPoly p;
  for (int i = 0; i < 256; ++i) p.c[i] = static_cast<std::int16_t>(i * 13 % 3329 - 1664);
  MlKemPoly q = p;
  poly_ntt(&q);
  poly_invntt_tomont(&q);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(mod_q(fqmul(q.c[i], 1)), mod_q(p.c[i])) << i;
}

// The inverse transform takes any 16-bit coefficients: its output is below q and the forward
// transform of it gives the input times R = 2^16 mod q = 2285, with no intermediate overflow.
TEST(MlKemPoly, InverseTransformOfExtremeCoefficients) {
  const struct {
    const char* name;
    std::int16_t (*coeff)(int i);
  } rows[] = {
      {"all 32767", [](int) -> std::int16_t { return 32767; }},
      {"all -32768", [](int) -> std::int16_t { return -32768; }},
      {"alternating", [](int i) -> std::int16_t { return i & 1 ? -32768 : 32767; }},
      {"halves", [](int i) -> std::int16_t { return i < 128 ? 32767 : -32768; }},
      {"spread", [](int i) -> std::int16_t { return static_cast<std::int16_t>(i * 40503 + 7); }},
  };
  for (const auto& row : rows) {
    MlKemPoly p;
    for (int i = 0; i < kN; ++i) p.c[i] = row.coeff(i);
    MlKemPoly q = p;
    poly_invntt_tomont(&q);
    for (int i = 0; i < kN; ++i) ASSERT_LT(std::abs(q.c[i]), kQ) << row.name << " " << i;
    poly_ntt(&q);
    for (int i = 0; i < kN; ++i)
      ASSERT_EQ(mod_q(q.c[i]), mod_q(p.c[i] * 2285 % kQ)) << row.name << " " << i;
  }
}

TEST(MlKemPoly, WidestOperandsDoNotOverflowTheAccumulator) {
  MlKemPoly a[4], b[4], out;
  for (auto& p : a)
    for (auto& c : p.c) c = 4095;
  for (auto& p : b)
    for (int i = 0; i < 256; ++i) p.c[i] = static_cast<std::int16_t>(i & 1 ? 26631 : -26631);
  std::int16_t cache[512];
  for (int j = 0; j < 4; ++j) poly_mulcache_compute(cache + 128 * j, &b[j]);
  polyvec_basemul_acc(&out, a, b, cache, 4);
  // Reference: exact sums in 64 bits, then the same R^-1.
  for (int p = 0; p < 128; ++p) {
    std::int64_t even = 0, odd = 0;
    for (int j = 0; j < 4; ++j) {
      even += std::int64_t{a[j].c[2 * p]} * b[j].c[2 * p] +
              std::int64_t{a[j].c[2 * p + 1]} * cache[128 * j + p];
      odd += std::int64_t{a[j].c[2 * p]} * b[j].c[2 * p + 1] +
             std::int64_t{a[j].c[2 * p + 1]} * b[j].c[2 * p];
    }
    ASSERT_LT(std::abs(even), std::int64_t{1} << 31);
    EXPECT_EQ(mod_q(out.c[2 * p]), mod_q(static_cast<int>(even % kQ * 169 % kQ)));
    EXPECT_EQ(mod_q(out.c[2 * p + 1]), mod_q(static_cast<int>(odd % kQ * 169 % kQ)));
  }
}

TEST(MlKemSample, RejectionStep) {
  std::int16_t r[256] = {};
  const std::uint8_t ff[3] = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(rej_uniform(r, 256, 0, ff, 3), 0u);
  const std::uint8_t a[3] = {0x00, 0x0D, 0x00};
  ASSERT_EQ(rej_uniform(r, 256, 0, a, 3), 2u);
  EXPECT_EQ(r[0], 3328);
  EXPECT_EQ(r[1], 0);
  const std::uint8_t b[3] = {0x01, 0x00, 0xD0};
  ASSERT_EQ(rej_uniform(r, 256, 0, b, 3), 2u);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], 3328);
  // Full target: nothing read. One slot left: only d1 stored.
  r[255] = -7;
  EXPECT_EQ(rej_uniform(r, 256, 256, b, 3), 256u);
  EXPECT_EQ(rej_uniform(r, 256, 255, b, 3), 256u);
  EXPECT_EQ(r[255], 1);
  // A trailing partial group is ignored.
  EXPECT_EQ(rej_uniform(r, 256, 0, b, 2), 0u);
}

// Long buffers, starting counts near the target and runs of rejected values: the same values and
// count as the step written out group by group (d1, the target check, then d2).
TEST(MlKemSample, RejectionStepOverLongBuffers) {
  const auto reference = [](std::int16_t* r, unsigned target, unsigned filled,
                            const std::uint8_t* buf, std::size_t len) {
    for (std::size_t pos = 0; filled < target && pos + 3 <= len; pos += 3) {
      const unsigned d1 = buf[pos] + 256 * (buf[pos + 1] % 16);
      const unsigned d2 = buf[pos + 1] / 16 + 16 * buf[pos + 2];
      if (d1 < 3329) r[filled++] = static_cast<std::int16_t>(d1);
      if (filled == target) break;
      if (d2 < 3329) r[filled++] = static_cast<std::int16_t>(d2);
    }
    return filled;
  };
  std::uint8_t buf[504];
  std::uint32_t x = 12345;
  for (auto& b : buf) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  for (int i = 100; i < 130; ++i) buf[i] = 0xFF;  // twenty candidates in a row rejected
  const struct {
    unsigned filled;
    std::size_t len;
  } rows[] = {{0, 504},   {0, 168},   {0, 12},    {0, 11},   {0, 8},     {0, 7},     {100, 504},
              {200, 168}, {247, 504}, {248, 504}, {249, 12}, {252, 504}, {255, 504}, {256, 504}};
  for (const auto& row : rows) {
    std::int16_t want[256] = {}, got[256] = {};
    const unsigned n_want = reference(want, 256, row.filled, buf, row.len);
    const unsigned n_got = rej_uniform(got, 256, row.filled, buf, row.len);
    ASSERT_EQ(n_got, n_want) << row.filled << " " << row.len;
    for (unsigned i = row.filled; i < n_want; ++i)
      ASSERT_EQ(got[i], want[i]) << row.filled << " " << row.len << " " << i;
  }
}

TEST(MlKemSample, MatrixEntriesUseColumnThenRowAndFourLanesMatchOne) {
  std::uint8_t rho[32];
  for (int i = 0; i < 32; ++i) rho[i] = static_cast<std::uint8_t>(i * 5 + 1);
  MlKemPoly a[9], at[9];
  gen_matrix(a, rho, 3, false);
  gen_matrix(at, rho, 3, true);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      std::uint8_t seed[34];
      std::memcpy(seed, rho, 32);
      seed[32] = static_cast<std::uint8_t>(j);
      seed[33] = static_cast<std::uint8_t>(i);
      MlKemPoly one;
      sample_ntt(&one, seed);
      EXPECT_EQ(std::memcmp(&one, &a[3 * i + j], sizeof one), 0) << i << "," << j;
      EXPECT_EQ(std::memcmp(&one, &at[3 * j + i], sizeof one), 0) << i << "," << j;
    }
  }
}

TEST(MlKemSample, CentredBinomialRanges) {
  std::uint8_t buf[192];
  std::memset(buf, 0xFF, sizeof buf);
  MlKemPoly p;
  poly_cbd_eta2(&p, buf);
  for (auto c : p.c) EXPECT_EQ(c, 0);
  std::memset(buf, 0x3C, sizeof buf);  // coefficient 0: a = 0, b = 2; coefficient 1: a = 2, b = 0
  poly_cbd_eta2(&p, buf);
  EXPECT_EQ(p.c[0], -2);
  EXPECT_EQ(p.c[1], 2);
  std::memset(buf, 0x00, sizeof buf);
  buf[0] = 0x07;  // the first three bits: a = 3
  poly_cbd_eta3(&p, buf);
  EXPECT_EQ(p.c[0], 3);
  EXPECT_EQ(p.c[1], 0);
}

TEST(MlKemEncode, CompressionBoundaries) {
  EXPECT_EQ(compress_d1(832), 0u);
  EXPECT_EQ(compress_d1(833), 1u);
  EXPECT_EQ(compress_d1(2496), 1u);
  EXPECT_EQ(compress_d1(2497), 0u);
  EXPECT_EQ(compress_d10(3328), 0u);
  EXPECT_EQ(compress_d10(1664), 512u);
  EXPECT_EQ(decompress<1>(1), 1665);
  EXPECT_EQ(decompress<4>(15), 3121);
  EXPECT_EQ(decompress<11>(2047), 3327);
  // Every formula equals round(2^d·x/q) mod 2^d, halves up, for every canonical x.
  for (std::uint32_t x = 0; x < 3329; ++x) {
    auto ref = [x](int d) {
      return static_cast<std::uint32_t>(((std::uint64_t{x} << (d + 1)) + kQ) / (2 * kQ)) &
             ((1u << d) - 1);
    };
    ASSERT_EQ(compress_d1(x), ref(1)) << x;
    ASSERT_EQ(compress_d4(x), ref(4)) << x;
    ASSERT_EQ(compress_d5(x), ref(5)) << x;
    ASSERT_EQ(compress_d10(x), ref(10)) << x;
    ASSERT_EQ(compress_d11(x), ref(11)) << x;
  }
}

TEST(MlKemEncode, PackingRoundTrips) {
  MlKemPoly p, q;
  for (int i = 0; i < 256; ++i) p.c[i] = static_cast<std::int16_t>((i * 1237 + 11) % kQ);
  std::uint8_t b[384];
  poly_tobytes(b, &p);
  poly_frombytes(&q, b);
  EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0);
  // Out-of-range fields decode unreduced.
  std::memset(b, 0xFF, sizeof b);
  poly_frombytes(&q, b);
  EXPECT_EQ(q.c[0], 4095);

  // Compress then decompress lands within q/2^(d+1) of the input.
  auto check = [&](int d, auto compress_fn, auto decompress_fn, std::size_t bytes) {
    std::uint8_t buf[352];
    MlKemPoly r;
    compress_fn(buf, &p);
    decompress_fn(&r, buf);
    for (int i = 0; i < 256; ++i) {
      int diff = std::abs(r.c[i] - p.c[i]);
      diff = std::min(diff, kQ - diff);
      ASSERT_LE(diff, (kQ + (1 << d)) >> (d + 1)) << "d=" << d << " i=" << i;
    }
    (void)bytes;
  };
  check(4, poly_compress_d4, poly_decompress_d4, 128);
  check(5, poly_compress_d5, poly_decompress_d5, 160);
  check(10, poly_compress_d10, poly_decompress_d10, 320);
  check(11, poly_compress_d11, poly_decompress_d11, 352);

  std::uint8_t msg[32], back[32];
  for (int i = 0; i < 32; ++i) msg[i] = static_cast<std::uint8_t>(i * 37 + 5);
  poly_frommsg(&q, msg);
  poly_tomsg(back, &q);
  EXPECT_EQ(std::memcmp(msg, back, 32), 0);
}

TEST(MlKemEncode, Sha3_512OfEmptyInput) {
  std::uint8_t out[64];
  sha3_512_oneshot(out, nullptr, 0);
  EXPECT_EQ(testvec::to_hex(out),
            "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
            "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26");
}

}  // namespace
}  // namespace crypto::mlkem
