// ML-DSA arithmetic, rounding, hints, packing and sampling against the values the scheme fixes.

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/mldsa/internal/mldsa_poly.h"
#include "crypto/mldsa/internal/mldsa_scheme.h"

namespace crypto::mldsa {
namespace {

std::int64_t mod_q(std::int64_t x) { return ((x % kQ) + kQ) % kQ; }

TEST(MlDsaPoly, ReductionsAndTable) {
  EXPECT_EQ(mldsa_zetas[0], 0);
  EXPECT_EQ(mldsa_zetas[1], 25847);
  EXPECT_EQ(montgomery_reduce(0), 0);
  EXPECT_EQ(mod_q(montgomery_reduce(std::int64_t{1} << 32)), 1);
  EXPECT_EQ(reduce32(kQ), 0);
  const std::int32_t top = (1 << 30) + ((1 << 30) - (1 << 22) - 1);  // 2^31 − 2^22 − 1
  EXPECT_EQ(reduce32(top), top - 255 * kQ);
  const std::int32_t bottom = -((1 << 30) + ((1 << 30) - (1 << 22)));
  EXPECT_EQ(reduce32(bottom), bottom + 255 * kQ);
  EXPECT_EQ(caddq(-1), kQ - 1);
  EXPECT_EQ(caddq(0), 0);
}

TEST(MlDsaPoly, NttRoundTripAndNegacyclicProduct) {
  MlDsaPoly p, q;
  for (int i = 0; i < kN; ++i) p.c[i] = (i * 7919 + 3) % kQ - kQ / 2;
  q = p;
  poly_ntt(&q);
  poly_inverse_ntt(&q);
  const std::int64_t r = (std::int64_t{1} << 32) % kQ;
  for (int i = 0; i < kN; ++i) ASSERT_EQ(mod_q(q.c[i]), mod_q(p.c[i] * r % kQ)) << i;

  // X · X^255 = −1.
  MlDsaPoly a{}, b{};
  a.c[1] = 1;
  b.c[255] = 1;
  poly_ntt(&a);
  poly_ntt(&b);
  poly_pointwise_mul(&a, &b);
  poly_inverse_ntt(&a);
  EXPECT_EQ(mod_q(a.c[0]), kQ - 1);
  for (int i = 1; i < kN; ++i) ASSERT_EQ(mod_q(a.c[i]), 0) << i;
}

TEST(MlDsaPoly, NormCheckBoundary) {
  MlDsaPoly p{};
  p.c[200] = 99;
  EXPECT_EQ(poly_check_norm(&p, 100), 0);
  p.c[200] = -99;
  EXPECT_EQ(poly_check_norm(&p, 100), 0);
  p.c[0] = 100;
  EXPECT_EQ(poly_check_norm(&p, 100), -1);
  p.c[0] = 0;
  p.c[255] = -100;
  EXPECT_EQ(poly_check_norm(&p, 100), -1);
}

TEST(MlDsaRounding, Power2RoundDecomposeUseHint) {
  struct {
    std::int32_t t, t1, t0;
  } p2r[] = {{0, 0, 0}, {4096, 0, 4096}, {4097, 1, -4095}, {kQ - 1, 1023, 0}};
  for (const auto& c : p2r) {
    std::int32_t t1, t0;
    power2round(&t1, &t0, c.t);
    EXPECT_EQ(t1, c.t1) << c.t;
    EXPECT_EQ(t0, c.t0) << c.t;
  }
  std::int32_t w1, w0;
  decompose<kGamma2Small>(&w1, &w0, kQ - 1);
  EXPECT_EQ(w1, 0);
  EXPECT_EQ(w0, -1);
  decompose<kGamma2Large>(&w1, &w0, kQ - 1);
  EXPECT_EQ(w1, 0);
  EXPECT_EQ(w0, -1);
  decompose<kGamma2Small>(&w1, &w0, 95232);
  EXPECT_EQ(w1, 0);
  EXPECT_EQ(w0, 95232);
  decompose<kGamma2Small>(&w1, &w0, 95233);
  EXPECT_EQ(w1, 1);
  EXPECT_EQ(w0, -95231);
  // Every w agrees with the definition: w0 = w mod± 2γ2, special case at q − 1.
  for (std::int32_t w = 0; w < kQ; w += 1237) {
    for (std::int32_t g2 : {kGamma2Small, kGamma2Large}) {
      std::int32_t r0 = w % (2 * g2);
      if (r0 > g2) r0 -= 2 * g2;
      std::int32_t r1 = (w - r0) / (2 * g2);
      if (w - r0 == kQ - 1) {
        r1 = 0;
        r0 -= 1;
      }
      if (g2 == kGamma2Small) {
        decompose<kGamma2Small>(&w1, &w0, w);
      } else {
        decompose<kGamma2Large>(&w1, &w0, w);
      }
      ASSERT_EQ(w1, r1) << w;
      ASSERT_EQ(w0, r0) << w;
    }
  }
  // w1 = 43, w0 > 0 wraps to 0 (m = 44); w1 = 0, w0 ≤ 0 wraps to 15 (m = 16).
  EXPECT_EQ(use_hint<kGamma2Small>(43 * 190464 + 5, 1), 0);
  EXPECT_EQ(use_hint<kGamma2Large>(0, 1), 15);
  EXPECT_EQ(use_hint<kGamma2Large>(523776, 1), 0);  // w0 = 0 decrements
  EXPECT_EQ(use_hint<kGamma2Large>(523776, 0), 1);
}

TEST(MlDsaHints, MakeAndDecodeRules) {
  using P = MlDsaParams<65>;
  MlDsaPoly v[P::k] = {}, w1[P::k] = {}, h[P::k];
  std::uint8_t field[P::omega + P::k];
  v[0].c[3] = -P::gamma2;  // hint only with a non-zero w1
  v[0].c[4] = P::gamma2;   // never a hint
  ASSERT_EQ(make_hints<65>(field, v, w1), 0);
  EXPECT_EQ(field[P::omega + P::k - 1], 0);
  w1[0].c[3] = 1;
  ASSERT_EQ(make_hints<65>(field, v, w1), 0);
  EXPECT_EQ(field[0], 3);
  EXPECT_EQ(field[P::omega], 1);
  ASSERT_EQ(decode_hints<65>(h, field), 0);
  EXPECT_EQ(h[0].c[3], 1);

  // Exactly omega hints fit; one more is refused.
  std::memset(v, 0, sizeof v);
  for (int i = 0; i < P::omega; ++i) v[i % P::k].c[i] = P::gamma2 + 1;
  ASSERT_EQ(make_hints<65>(field, v, w1), 0);
  ASSERT_EQ(decode_hints<65>(h, field), 0);
  v[P::k - 1].c[200] = -P::gamma2 - 1;
  EXPECT_EQ(make_hints<65>(field, v, w1), -1);

  // Malformed fields.
  auto fresh = [&] {
    std::memset(field, 0, sizeof field);
    field[0] = 5;
    field[1] = 9;  // row 0: indices 5, 9
    field[2] = 5;  // row 1: index 5 again (allowed across rows)
    field[P::omega] = 2;
    for (int i = 1; i < P::k; ++i) field[P::omega + i] = 3;
  };
  fresh();
  EXPECT_EQ(decode_hints<65>(h, field), 0);
  fresh();
  field[P::omega + 1] = 1;  // count decreases
  EXPECT_EQ(decode_hints<65>(h, field), -1);
  fresh();
  field[P::omega + P::k - 1] = P::omega + 1;
  EXPECT_EQ(decode_hints<65>(h, field), -1);
  fresh();
  field[1] = 5;  // repeated index in a row
  EXPECT_EQ(decode_hints<65>(h, field), -1);
  fresh();
  field[10] = 1;  // non-zero byte after the last used index
  EXPECT_EQ(decode_hints<65>(h, field), -1);
  std::memset(field, 0, sizeof field);
  EXPECT_EQ(decode_hints<65>(h, field), 0);
}

TEST(MlDsaPack, FormatsAndOffsets) {
  MlDsaPoly p{}, q;
  std::uint8_t buf[640];
  p.c[0] = 4096;
  p.c[1] = -4095;
  pack_t0(buf, &p);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(((buf[1] >> 5) | (buf[2] << 3)) & 0xFF, 0xFF);  // second field (8191) from bit 13
  unpack_t0(&q, buf);
  EXPECT_EQ(q.c[0], 4096);
  EXPECT_EQ(q.c[1], -4095);
  p.c[0] = 1 << 19;
  pack_z19(buf, &p);
  EXPECT_EQ(buf[0], 0);
  // η = 2 field 7 unpacks to −5 without complaint; η = 4 field 15 to −11.
  std::memset(buf, 0xFF, sizeof buf);
  unpack_eta2(&q, buf);
  EXPECT_EQ(q.c[0], -5);
  unpack_eta4(&q, buf);
  EXPECT_EQ(q.c[0], -11);
  // Round trips over full ranges.
  for (int i = 0; i < kN; ++i) p.c[i] = (i * 4099) % (1 << 18) - (1 << 17) + 1;
  pack_z17(buf, &p);
  unpack_z17(&q, buf);
  EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0);
  for (int i = 0; i < kN; ++i) p.c[i] = i % 9 - 4;
  pack_eta4(buf, &p);
  unpack_eta4(&q, buf);
  EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0);
  for (int i = 0; i < kN; ++i) p.c[i] = i % 5 - 2;
  pack_eta2(buf, &p);
  unpack_eta2(&q, buf);
  EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0);
}

TEST(MlDsaSample, RejectionRules) {
  std::int32_t c[256];
  // η = 2: nibbles 0..14 map to 2,1,0,−1,−2 repeating; 15 skipped.
  std::uint8_t buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>((2 * i) | ((2 * i + 1) << 4));
  const unsigned n = rej_eta2(c, 256, 0, buf, 8);
  ASSERT_EQ(n, 15u);
  for (unsigned i = 0; i < n; ++i) EXPECT_EQ(c[i], 2 - static_cast<int>(i % 5)) << i;
  // η = 4: 0..8 map to 4..−4; 9..15 skipped.
  const std::uint8_t b4[2] = {0x98, 0xF0};
  ASSERT_EQ(rej_eta4(c, 256, 0, b4, 2), 2u);
  EXPECT_EQ(c[0], -4);
  EXPECT_EQ(c[1], 4);
  // The 256th coefficient from a low nibble leaves the high nibble unused.
  c[255] = 99;
  const std::uint8_t b1[1] = {0x10};
  EXPECT_EQ(rej_eta2(c, 256, 255, b1, 1), 256u);
  EXPECT_EQ(c[255], 2);
  EXPECT_EQ(rej_eta2(c, 256, 256, b1, 1), 256u);

  // SampleInBall: exactly τ entries of ±1.
  const std::uint8_t seed[48] = {1, 2, 3};
  MlDsaPoly ball;
  sample_in_ball(&ball, seed, sizeof seed, 49);
  int nonzero = 0;
  for (auto x : ball.c) {
    EXPECT_TRUE(x == 0 || x == 1 || x == -1);
    nonzero += x != 0;
  }
  EXPECT_EQ(nonzero, 49);

  // ExpandA entry (r, s) is RejNTTPoly(ρ ‖ s ‖ r).
  std::uint8_t rho[32];
  for (int i = 0; i < 32; ++i) rho[i] = static_cast<std::uint8_t>(3 * i);
  static MlDsaPoly a[30];
  expand_a(a, rho, 6, 5);
  for (int t : {0, 7, 29}) {
    std::uint8_t s[34];
    std::memcpy(s, rho, 32);
    s[32] = static_cast<std::uint8_t>(t % 5);
    s[33] = static_cast<std::uint8_t>(t / 5);
    MlDsaPoly one;
    rej_ntt_poly(&one, s);
    EXPECT_EQ(std::memcmp(&one, &a[t], sizeof one), 0) << t;
  }
  // ExpandMask: four lanes agree with the single-lane form.
  std::uint8_t rho2[64] = {9};
  MlDsaPoly m[4], single;
  expand_mask_x4(&m[0], &m[1], &m[2], &m[3], rho2, 19, 0, 1, 300, 65535);
  expand_mask(&single, rho2, 19, 300);
  EXPECT_EQ(std::memcmp(&single, &m[2], sizeof single), 0);
}

}  // namespace
}  // namespace crypto::mldsa
