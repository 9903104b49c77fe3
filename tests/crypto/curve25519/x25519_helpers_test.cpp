// X25519 entry points (RFC 7748 vectors), curve25519 recoding and base-table selection.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/bn/bn_test_util.h"
#include "crypto/curve25519/curve25519.h"

namespace crypto {
namespace {

// Parses two hex digits at a time and stops when fewer than two characters remain, so an odd
// trailing digit is dropped.
std::vector<uint8_t> unhex(const char* hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return out;
}

TEST(CurveHelpersTest, X25519Rfc7748) {
  auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto alice_pub = unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto bob_pub = unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared = unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  uint8_t out[32];
  x25519_derive_public(out, alice.data());
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), alice_pub);
  x25519_derive_public(out, bob.data());
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), bob_pub);
  // Both sides must return 1 and produce the same secret.
  EXPECT_EQ(x25519_compute_shared(out, alice.data(), bob_pub.data()), 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), shared);
  EXPECT_EQ(x25519_compute_shared(out, bob.data(), alice_pub.data()), 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), shared);
  // Bit 7 of the peer's last byte is ignored.
  auto flipped = alice_pub;
  // This is bit 255 of the peer's u; the secret must be unchanged.
  flipped[31] ^= 0x80;
  EXPECT_EQ(x25519_compute_shared(out, bob.data(), flipped.data()), 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), shared);

  // The peer value is not reduced on input: p + 9 stands for 9.
  std::vector<uint8_t> nine(32, 0), again(32);
  nine[0] = 9;
  auto p_plus_9 = unhex("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // With u = 9, the ladder on alice's private key reproduces alice_pub from derive_public; p + 9
  // must give the same bytes.
  x25519_ladder(out, alice.data(), nine.data());
  x25519_ladder(again.data(), alice.data(), p_plus_9.data());
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), again);
  EXPECT_EQ(again, alice_pub);

  // Small-order peers give an all-zero secret and the result 0.
  std::vector<uint8_t> zero(32, 0), one(32, 0),
      p_minus_1 = unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  one[0] = 1;
  // Peers 0, 1 and p − 1 must each return 0 and leave 32 zero bytes in out.
  for (const auto* peer : {&zero, &one, &p_minus_1}) {
    EXPECT_EQ(x25519_compute_shared(out, alice.data(), peer->data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32), zero);
  }
}

// RFC 7748 section 5.2's iteration: k = u = 9, then (k, u) = (X25519(k, u), k) again and again.
// Each round's scalar and peer value come from the last round, so the ladder meets many scalars.
TEST(CurveHelpersTest, X25519Iterated) {
  struct Row {
    int rounds;
    const char* want;
  };
  const Row rows[] = {
      {1, "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
      {1000, "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"},
  };
  for (const Row& row : rows) {
    // Both values start as little-endian 9.
    uint8_t k[32] = {9}, u[32] = {9}, out[32];
    for (int i = 0; i < row.rounds; i++) {
      x25519_ladder(out, k, u);
      // The order matters: u takes the old k before k is overwritten with the round's output.
      std::memcpy(u, k, 32);
      std::memcpy(k, out, 32);
    }
    EXPECT_EQ(std::vector<uint8_t>(k, k + 32), unhex(row.want)) << row.rounds;
  }
}

TEST(CurveHelpersTest, X25519Keypair) {
  for (int i = 0; i < 4; i++) {
    uint8_t pub[32], priv[32], again[32];
    x25519_generate_key_pair(pub, priv);
    // A generated private key has its low three bits set and its top two bits equal to 10 (byte 31
    // from 0x80 to 0xbf). Clearing the low three bits and setting the top bits to 01 must leave
    // the derived public key unchanged.
    EXPECT_EQ(priv[0] & 7, 7);
    EXPECT_GE(priv[31], 0x80);
    EXPECT_LE(priv[31], 0xbf);
    x25519_derive_public(again, priv);
    EXPECT_EQ(std::memcmp(pub, again, 32), 0);
    priv[0] &= 0xf8;
    priv[31] = static_cast<uint8_t>((priv[31] & 0x3f) | 0x40);
    x25519_derive_public(again, priv);
    EXPECT_EQ(std::memcmp(pub, again, 32), 0);
  }
}

TEST(CurveHelpersTest, SlideRecode) {
  // Places v little-endian in the low 8 bytes of a zero scalar and returns all 256 signed digits.
  auto recode = [](uint64_t v) {
    uint8_t a[32] = {0};
    for (int i = 0; i < 8; i++) a[i] = static_cast<uint8_t>(v >> (8 * i));
    std::vector<int8_t> r(256);
    curve25519_slide_recode(r.data(), a);
    return r;
  };
  auto expect_digits = [&](uint64_t v, std::vector<std::pair<int, int>> digits) {
    std::vector<int8_t> want(256, 0);
    for (auto [pos, d] : digits) want[static_cast<size_t>(pos)] = static_cast<int8_t>(d);
    EXPECT_EQ(recode(v), want) << v;
  };
  expect_digits(0, {});
  expect_digits(1, {{0, 1}});
  expect_digits(16, {{4, 1}});
  // 17 = −15·2^0 + 1·2^5, 31 = −1 + 2^5 and 255 = −1 + 2^8.
  expect_digits(17, {{0, -15}, {5, 1}});
  expect_digits(31, {{0, -1}, {5, 1}});
  expect_digits(255, {{0, -1}, {8, 1}});

  // Random scalars below 2^255: the digits reproduce the scalar and form a width-5 NAF.
  std::mt19937_64 rng(51);
  for (int t = 0; t < 20; t++) {
    uint8_t a[32];
    for (auto& b : a) b = static_cast<uint8_t>(rng());
    // Clearing bit 255 keeps each scalar below 2^255.
    a[31] &= 0x7f;
    int8_t r[256];
    curve25519_slide_recode(r, a);
    bn_test::Mpz sum, term, want;
    mpz_import(want.get(), 32, -1, 1, 0, 0, a);
    // Starting at −100 lets the first nonzero digit pass the gap check.
    int last = -100;
    for (int i = 0; i < 256; i++) {
      if (r[i] == 0) continue;
      // Every nonzero digit is odd, at most 15 in magnitude and at least 5 positions after the
      // previous one; the sum of d·2^i must equal the scalar.
      EXPECT_EQ(r[i] & 1, 1);
      EXPECT_LE(std::abs(r[i]), 15);
      EXPECT_GE(i - last, 5);
      last = i;
      mpz_set_si(term.get(), r[i]);
      mpz_mul_2exp(term.get(), term.get(), static_cast<mp_bitcnt_t>(i));
      mpz_add(sum.get(), sum.get(), term.get());
    }
    EXPECT_EQ(mpz_cmp(sum.get(), want.get()), 0);
  }
}

// Value of a five-limb element modulo 2^255 - 19.
void fe_value(mpz_ptr out, const Curve25519FieldElement& f) {
  // Limb i carries weight 2^(51·i); the total is reduced modulo p so non-canonical limbs compare
  // by value.
  static const int kShift[5] = {0, 51, 102, 153, 204};
  bn_test::Mpz t, p;
  mpz_set_ui(out, 0);
  for (int i = 0; i < 5; i++) {
    mpz_set_ui(t.get(), f.v[i]);
    mpz_mul_2exp(t.get(), t.get(), static_cast<mp_bitcnt_t>(kShift[i]));
    mpz_add(out, out, t.get());
  }
  mpz_set_ui(p.get(), 1);
  mpz_mul_2exp(p.get(), p.get(), 255);
  mpz_sub_ui(p.get(), p.get(), 19);
  mpz_mod(out, out, p.get());
}

// Compares a with b, or with −b when negate_b is set, as values modulo p. The final mod maps −0 to
// 0.
bool fe_equal(const Curve25519FieldElement& a, const Curve25519FieldElement& b, bool negate_b) {
  bn_test::Mpz va, vb, p;
  fe_value(va.get(), a);
  fe_value(vb.get(), b);
  if (negate_b) {
    mpz_set_ui(p.get(), 1);
    mpz_mul_2exp(p.get(), p.get(), 255);
    mpz_sub_ui(p.get(), p.get(), 19);
    mpz_sub(vb.get(), p.get(), vb.get());
    mpz_mod(vb.get(), vb.get(), p.get());
  }
  return mpz_cmp(va.get(), vb.get()) == 0;
}

TEST(CurveHelpersTest, BaseTableSelect) {
  Curve25519PrecompPoint t;
  for (int row : {0, 7, 31}) {
    // Digit 0 must select the neutral precomputed point: y+x = y−x = 1 and 2dxy = 0.
    curve25519_base_table_select(&t, row, 0);
    EXPECT_EQ(t.y_plus_x.v[0], 1u);
    EXPECT_EQ(t.y_minus_x.v[0], 1u);
    for (int i = 1; i < 5; i++) EXPECT_EQ(t.y_plus_x.v[i] | t.y_minus_x.v[i], 0u);
    for (int i = 0; i < 5; i++) EXPECT_EQ(t.two_d_xy.v[i], 0u);
    for (int j = 1; j <= 8; j++) {
      // Digit j selects entry j − 1 of the row, byte for byte.
      const Curve25519PrecompPoint& e = curve25519_base_table[row][j - 1];
      curve25519_base_table_select(&t, row, static_cast<int8_t>(j));
      EXPECT_EQ(std::memcmp(&t, &e, sizeof(t)), 0) << row << " " << j;
      // Digit −j swaps y+x with y−x and negates 2dxy; the negation is checked by value because its
      // limbs need not match.
      curve25519_base_table_select(&t, row, static_cast<int8_t>(-j));
      EXPECT_EQ(std::memcmp(&t.y_plus_x, &e.y_minus_x, sizeof(t.y_plus_x)), 0);
      EXPECT_EQ(std::memcmp(&t.y_minus_x, &e.y_plus_x, sizeof(t.y_plus_x)), 0);
      EXPECT_TRUE(fe_equal(t.two_d_xy, e.two_d_xy, true)) << row << " " << -j;
    }
  }
}

}  // namespace
}  // namespace crypto
