// X25519 and Ed25519 against the Wycheproof files under every capability mask, the RFC 8032
// vectors of all three variants, context rules, and scalars modulo L against GMP.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/bn/bn_test_util.h"
#include "crypto/core/cpu.h"
#include "crypto/core/err.h"
#include "crypto/curve25519/curve25519.h"
#include "crypto/curve25519/internal/edwards25519.h"
#include "crypto/curve25519/internal/fe51.h"
#include "crypto/digest/sha.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using testvec::from_hex;
using testvec::Result;
using testvec::to_hex;

// All bits; without AVX2/BMI; without AVX and SSSE3 as well (the SHA-512 block choices).
struct Mask {
  const char* name;
  uint32_t w1, w2;
};
constexpr Mask kMasks[] = {{"all", 0, 0},
                           {"no-avx2-bmi", 0, (1u << 5) | (1u << 3) | (1u << 8) | (1u << 19)},
                           {"baseline", (1u << 28) | (1u << 9),
                            (1u << 5) | (1u << 3) | (1u << 8) | (1u << 19) | (1u << 29)}};

// The vector file is loaded once and every case is run under each of the three masks, so a result
// that differs between code paths fails under a trace naming the mask.
TEST(X25519Test, Wycheproof) {
  auto file = testvec::load_wycheproof("x25519_test.json");
  for (const Mask& m : kMasks) {
    ScopedCpuMaskForTest scoped(0, m.w1, m.w2, 0);
    SCOPED_TRACE(m.name);
    testvec::for_each_wycheproof_case(file, [&](const auto&, const auto& t) {
      auto pub = t.hex("public");
      auto priv = t.hex("private");
      // Only the peer value's length is asserted; the private scalar bytes are passed exactly as
      // the file gives them.
      ASSERT_EQ(pub.size(), 32u);
      uint8_t out[32];
      int ok = x25519_compute_shared(out, priv.data(), pub.data());
      // The output is compared even when the call reports failure, so a refused agreement must
      // still have written the file's expected bytes.
      EXPECT_EQ(to_hex(out), t.str("shared"));
      // An all-zero secret is refused by the agreement.
      if (t.has_flag("ZeroSharedSecret")) {
        EXPECT_EQ(ok, 0);
      } else {
        EXPECT_EQ(ok, 1);
      }
    });
  }
}

// Sixteen unclamped random scalars from a fixed seed: the Edwards-based public value must equal
// the Montgomery ladder run on u = 9 with the same raw bytes.
TEST(X25519Test, EdwardsPublicMatchesLadder) {
  std::mt19937_64 rng(7);
  // Little-endian 9: byte 0 holds 9 and the other 31 bytes are zero.
  static const uint8_t kNine[32] = {9};
  for (int i = 0; i < 16; i++) {
    uint8_t k[32], a[32], b[32];
    for (auto& x : k) x = static_cast<uint8_t>(rng());
    x25519_public_from_edwards(a, k);
    x25519_ladder(b, k, kNine);
    EXPECT_EQ(to_hex(a), to_hex(b));
  }
  // Peer u = p + 9 is u = 9.
  auto p9 = from_hex("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  uint8_t k[32] = {1, 2, 3}, a[32], b[32];
  // The ladder takes the peer value without reducing it modulo p, so p + 9 and 9 must give the
  // same output.
  x25519_ladder(a, k, p9.data());
  x25519_ladder(b, k, kNine);
  EXPECT_EQ(to_hex(a), to_hex(b));
}

TEST(Ed25519Test, Wycheproof) {
  auto file = testvec::load_wycheproof("ed25519_test.json");
  for (const Mask& m : kMasks) {
    ScopedCpuMaskForTest scoped(0, m.w1, m.w2, 0);
    SCOPED_TRACE(m.name);
    testvec::for_each_wycheproof_case(file, [&](const auto& g, const auto& t) {
      auto pk = g.hex("publicKey.pk");
      auto msg = t.hex("msg");
      auto sig = t.hex("sig");
      // A wrong-length signature or key counts as a rejection, and the && short-circuit keeps
      // verify from being called on a short buffer.
      bool ok = sig.size() == 64 && pk.size() == 32 &&
                ed25519_verify_signature(Ed25519Variant::kPure, msg.data(), msg.size(), sig.data(),
                                         pk.data(), nullptr, 0);
      // Cases whose result is neither valid nor invalid are run but not checked either way.
      if (t.result == Result::kValid) {
        EXPECT_TRUE(ok);
      } else if (t.result == Result::kInvalid) {
        EXPECT_FALSE(ok);
      }
    });
  }
}

// Every field except variant is a hex string; ctx is empty for the pure and prehash rows.
struct Rfc8032Case {
  Ed25519Variant variant;
  const char *seed, *pub, *msg, *ctx, *sig;
};

TEST(Ed25519Test, Rfc8032Vectors) {
  const Rfc8032Case cases[] = {
      {Ed25519Variant::kPure, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {Ed25519Variant::kContext, "0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6",
       "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292",
       "f726936d19c800494e3fdaff20b276a8", "666f6f",
       "55a4cc2f70a54e04288c5f4cd1e45a7bb520b36292911876cada7323198dd87a8b36950b95130022907a7fb7"
       "c4e9b2d5f6cca685a587b4b21f4b888e4e7edb0d"},
      {Ed25519Variant::kPrehash, "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", "616263", "",
       "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003d0"
       "62adf5aaa10b8c61e636062aaad11c2a26083406"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    auto seed = from_hex(c.seed);
    uint8_t pub[32], priv[64];
    ed25519_key_pair_from_seed(pub, priv, seed.data());
    EXPECT_EQ(to_hex(pub), c.pub);
    // The 64-byte private form must end with the 32-byte public key.
    EXPECT_EQ(0, std::memcmp(priv + 32, pub, 32));
    auto msg = from_hex(c.msg);
    // For the prehash variant, sign and verify receive the 64-byte SHA-512 digest of the vector's
    // message, not the message itself.
    if (c.variant == Ed25519Variant::kPrehash) {
      uint8_t d[64];
      sha512_oneshot(msg.data(), msg.size(), d);
      msg.assign(d, d + 64);
    }
    auto ctx = from_hex(c.ctx);
    uint8_t sig[64], again[64];
    ASSERT_TRUE(
        ed25519_sign_message(c.variant, sig, msg.data(), msg.size(), priv, ctx.data(), ctx.size()));
    EXPECT_EQ(to_hex(sig), c.sig);
    ASSERT_TRUE(ed25519_sign_message(c.variant, again, msg.data(), msg.size(), priv, ctx.data(),
                                     ctx.size()));
    EXPECT_EQ(0, std::memcmp(sig, again, 64));  // deterministic
    EXPECT_TRUE(ed25519_verify_signature(c.variant, msg.data(), msg.size(), sig, pub, ctx.data(),
                                         ctx.size()));
    // Top bits of S, S + L, a changed message.
    uint8_t bad[64];
    std::memcpy(bad, sig, 64);
    // Bytes 32 to 63 are S in little-endian order, so 0x20 in byte 63 sets bit 253 of S; the
    // result is at least 2^253 and therefore above L.
    bad[63] |= 0x20;
    EXPECT_FALSE(ed25519_verify_signature(c.variant, msg.data(), msg.size(), bad, pub, ctx.data(),
                                          ctx.size()));
    std::memcpy(bad, sig, 64);
    // Adding kL byte by byte turns S into S + L, a value congruent to S modulo L that is no longer
    // below L.
    static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Little-endian addition with carry. S is below L and below 2^253, so S + L fits in 32 bytes
    // and the final carry is zero.
    unsigned carry = 0;
    for (int i = 0; i < 32; i++) {
      unsigned v = bad[32 + i] + kL[i] + carry;
      bad[32 + i] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
    EXPECT_FALSE(ed25519_verify_signature(c.variant, msg.data(), msg.size(), bad, pub, ctx.data(),
                                          ctx.size()));
    // The first pure vector has an empty message, so it gets one zero byte appended; any other
    // message has its first bit flipped, and for prehash that changes the digest itself.
    if (msg.empty()) {
      msg.push_back(0);
    } else {
      msg[0] ^= 1;
    }
    EXPECT_FALSE(ed25519_verify_signature(c.variant, msg.data(), msg.size(), sig, pub, ctx.data(),
                                          ctx.size()));
  }
}

TEST(Ed25519Test, ContextRules) {
  uint8_t pub[32], priv[64], sig[64];
  ASSERT_TRUE(ed25519_generate_key_pair(pub, priv));
  // Each case uses a prefix of these buffers (msg_len and ctx_len bytes), so a single 256-byte
  // context covers the 0, 1, 255 and 256 rows.
  std::vector<uint8_t> msg(64, 7), ctx(256, 1);
  struct Case {
    Ed25519Variant v;
    size_t msg_len, ctx_len;
    bool ok;
  };
  // Pure refuses any context. The context variant refuses 0 and 256 bytes and accepts 255. Prehash
  // accepts exactly 64 message bytes and refuses 63 and 65.
  const Case cases[] = {
      {Ed25519Variant::kPure, 64, 0, true},       {Ed25519Variant::kPure, 64, 1, false},
      {Ed25519Variant::kContext, 64, 0, false},   {Ed25519Variant::kContext, 64, 255, true},
      {Ed25519Variant::kContext, 64, 256, false}, {Ed25519Variant::kPrehash, 64, 0, true},
      {Ed25519Variant::kPrehash, 63, 0, false},   {Ed25519Variant::kPrehash, 65, 0, false},
  };
  for (const Case& c : cases) {
    // The trace is variant × 1000 + ctx_len. The prehash rows for 63 and 65 bytes get the same
    // value, because msg_len is not part of it.
    SCOPED_TRACE(static_cast<int>(c.v) * 1000 + static_cast<int>(c.ctx_len));
    // Cleared first so that error_peek_last reports only what this signing call queued.
    error_queue_clear();
    // The 0xAA fill shows whether a refused call wrote into sig.
    std::memset(sig, 0xAA, sizeof(sig));
    int ok = ed25519_sign_message(c.v, sig, msg.data(), c.msg_len, priv, ctx.data(), c.ctx_len);
    EXPECT_EQ(ok != 0, c.ok);
    if (!c.ok) {
      EXPECT_EQ(err_reason(error_peek_last()), 14);
      EXPECT_EQ(sig[0], 0xAA);  // untouched
    } else {
      EXPECT_TRUE(
          ed25519_verify_signature(c.v, msg.data(), c.msg_len, sig, pub, ctx.data(), c.ctx_len));
    }
  }
}

// Scalars modulo L against GMP.
TEST(Ed25519ScalarTest, ReduceAndMulAdd) {
  bn_test::Mpz L, want, a, b, c;
  mpz_set_str(L.get(), "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed", 16);
  // Writes v little-endian into a zeroed n-byte buffer. Shorter values keep zero high bytes, and
  // zero writes nothing, so it stays all zero.
  auto to_le = [](mpz_ptr v, size_t n) {
    std::vector<uint8_t> out(n, 0);
    size_t count = 0;
    mpz_export(out.data(), &count, -1, 1, 0, 0, v);
    return out;
  };
  auto from_le = [](mpz_ptr out, const uint8_t* p, size_t n) {
    mpz_import(out, n, -1, 1, 0, 0, p);
  };
  std::mt19937_64 rng(3);
  std::vector<std::vector<uint8_t>> inputs;
  // Edge inputs come first: 0, 2^512 − 1, L itself (which reduces to 0) and L − 1 (unchanged).
  // Then 200 random 64-byte values follow.
  inputs.push_back(std::vector<uint8_t>(64, 0));
  inputs.push_back(std::vector<uint8_t>(64, 0xff));
  inputs.push_back(to_le(L.get(), 64));
  mpz_sub_ui(a.get(), L.get(), 1);
  inputs.push_back(to_le(a.get(), 64));
  for (int i = 0; i < 200; i++) {
    std::vector<uint8_t> v(64);
    for (auto& x : v) x = static_cast<uint8_t>(rng());
    inputs.push_back(v);
  }
  for (auto& in : inputs) {
    std::vector<uint8_t> s = in;
    // The reduction works in place on the 64-byte buffer. Only its first 32 bytes are the result,
    // and the upper half must be left as it was.
    ed25519_internal::scalar_reduce(s.data());
    from_le(a.get(), in.data(), 64);
    mpz_mod(want.get(), a.get(), L.get());
    EXPECT_EQ(to_hex({s.data(), 32}), to_hex(to_le(want.get(), 32)));
    EXPECT_EQ(0, std::memcmp(s.data() + 32, in.data() + 32, 32));
  }
  // Each triple of neighbouring inputs uses only their low 32 bytes. Operands such as 2^256 − 1
  // exceed L, so unreduced inputs are covered.
  for (size_t i = 0; i + 2 < inputs.size(); i++) {
    const uint8_t *x = inputs[i].data(), *y = inputs[i + 1].data(), *z = inputs[i + 2].data();
    uint8_t out[32];
    ed25519_internal::scalar_mul_add(out, x, y, z);
    from_le(a.get(), x, 32);
    from_le(b.get(), y, 32);
    from_le(c.get(), z, 32);
    // Reference value: (x·y + z) mod L, computed with GMP.
    mpz_mul(want.get(), a.get(), b.get());
    mpz_add(want.get(), want.get(), c.get());
    mpz_mod(want.get(), want.get(), L.get());
    EXPECT_EQ(to_hex(out), to_hex(to_le(want.get(), 32))) << i;
  }
}

// The field's byte forms and edge values: reading ignores bit 255 and does not reduce, writing is
// canonical; a − a, −1, the inverse of 0 and of a random z, sqrt(−1)², and cmov/cswap with flag 0.
TEST(Fe25519Test, EncodingsAndEdgeValues) {
  using namespace fe25519;
  // Reverses big-endian hex into the little-endian byte order that from_bytes reads, so the
  // constants can be written in their usual order.
  auto le = [](const std::string& be_hex) {
    std::vector<uint8_t> b = from_hex(be_hex);
    return std::vector<uint8_t>(b.rbegin(), b.rend());
  };
  auto round_trip = [](const std::vector<uint8_t>& in) {
    Fe f;
    from_bytes(&f, in.data());
    uint8_t out[32];
    to_bytes(out, &f);
    return std::vector<uint8_t>(out, out + 32);
  };
  const std::vector<uint8_t> zero32(32, 0);
  const std::vector<uint8_t> p_minus_1 =
      le("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec");
  struct Row {
    const char* what;
    std::vector<uint8_t> in, want;
  };
  std::vector<uint8_t> eighteen(32, 0);
  eighteen[0] = 18;
  // from_bytes does not reduce but to_bytes is canonical. So p encodes as 0, 2^255 − 1 = p + 18
  // encodes as 18, a lone bit 255 is dropped to 0, and p − 1 is already canonical.
  const std::vector<Row> rows = {
      {"p reads as 0", le("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed"),
       zero32},
      {"2^255 - 1 reads as 18",
       le("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), eighteen},
      {"bit 255 ignored", le("8000000000000000000000000000000000000000000000000000000000000000"),
       zero32},
      {"p - 1 unchanged", p_minus_1, p_minus_1},
  };
  for (const Row& row : rows) EXPECT_EQ(round_trip(row.in), row.want) << row.what;

  std::mt19937_64 rng(25519);
  Fe z, t, u, o;
  // Each random limb is masked to 51 bits.
  for (auto& v : z.v) v = rng() & kMask51;
  // z − z can leave unreduced limbs; only the canonical encoding is required to be zero.
  sub(&t, &z, &z);
  uint8_t out[32];
  to_bytes(out, &t);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), zero32) << "a - a";
  one(&o);
  // One is negated and carried before encoding; −1 must come out as p − 1.
  neg(&t, &o);
  carry(&t);
  to_bytes(out, &t);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), p_minus_1) << "-1";
  Fe zero_fe;
  fe25519::zero(&zero_fe);
  // Zero has no inverse, and invert is required to map it to zero.
  invert(&t, &zero_fe);
  to_bytes(out, &t);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), zero32) << "inverse of 0";
  std::vector<uint8_t> one_bytes(32, 0);
  one_bytes[0] = 1;
  // A random z, and one with the widest limbs an unreduced difference can have.
  Fe wide;
  // Every limb is 2^54 − 1, so invert and mul are fed limbs well above 51 bits.
  for (auto& v : wide.v) v = (uint64_t{1} << 54) - 1;
  for (const Fe* x : {&z, &wide}) {
    invert(&t, x);
    mul(&u, &t, x);
    to_bytes(out, &u);
    // Both inputs share the trace text "z / z"; the product of x and its inverse must encode as 1.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32), one_bytes) << "z / z";
  }
  const std::vector<uint8_t> sqrt_m1 =
      le("2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0");
  from_bytes(&t, sqrt_m1.data());
  sqr(&u, &t);
  to_bytes(out, &u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), p_minus_1) << "sqrt(-1)^2";

  // Flag 0 leaves both operands bit for bit, non-canonical limbs included.
  Fe a, b;
  for (int i = 0; i < 5; i++) {
    // Limbs of 2^52 − 1 − i exceed 51 bits, so a is non-canonical. memcmp compares raw limbs
    // rather than field values.
    a.v[i] = (uint64_t{1} << 52) - 1 - static_cast<uint64_t>(i);
    b.v[i] = rng() & kMask51;
  }
  const Fe a0 = a, b0 = b;
  cmov(&a, &b, 0);
  EXPECT_EQ(std::memcmp(&a, &a0, sizeof(a)), 0);
  cswap(&a, &b, 0);
  EXPECT_EQ(std::memcmp(&a, &a0, sizeof(a)), 0);
  EXPECT_EQ(std::memcmp(&b, &b0, sizeof(b)), 0);
  // Flag 1 must exchange the two operands bit for bit.
  cswap(&a, &b, 1);
  EXPECT_EQ(std::memcmp(&a, &b0, sizeof(a)), 0);
  EXPECT_EQ(std::memcmp(&b, &a0, sizeof(b)), 0);
}

// Edwards points: the identity and B by their encodings, lenient decoding (the identity with the
// sign bit, y = p + 1, a y off the curve), and the double-scalar product against base products.
TEST(Edwards25519Test, EncodingsAndProducts) {
  using namespace ed25519_internal;
  auto bytes = [](const P3& h) {
    uint8_t out[32];
    p3_to_bytes(out, &h);
    return to_hex(std::span<const uint8_t>(out, 32));
  };
  uint8_t zero[32] = {0}, one[32] = {1};
  P3 h;
  // Scalar zero gives the identity, encoded as y = 1: byte 0 is 01 and the rest are zero.
  base_mult(&h, zero);
  const std::string identity = "01" + std::string(62, '0');
  EXPECT_EQ(bytes(h), identity);
  base_mult(&h, one);
  std::string b_hex = "58";
  for (int i = 0; i < 31; i++) b_hex += "66";
  EXPECT_EQ(bytes(h), b_hex);

  struct Row {
    const char* what;
    std::string in;
    int ok;
    std::string want;
  };
  // Little-endian p ends in ff…7f with a low byte of ed, so p + 1 has a low byte of ee.
  std::string p_plus_1 = "ee";
  for (int i = 0; i < 30; i++) p_plus_1 += "ff";
  p_plus_1 += "7f";
  // The decoder is lenient. The identity with the sign bit set, and y = p + 1, both decode and
  // re-encode as the canonical identity. y = 2 is refused with 0.
  const std::vector<Row> rows = {
      {"identity", identity, 1, identity},
      {"identity with the sign bit", "01" + std::string(60, '0') + "80", 1, identity},
      {"y = p + 1", p_plus_1, 1, identity},
      {"B", b_hex, 1, b_hex},
      {"y = 2 is not on the curve", "02" + std::string(62, '0'), 0, ""},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> in = from_hex(row.in);
    P3 pt;
    // ASSERT stops the test at the first wrong return value, before pt is encoded.
    ASSERT_EQ(p3_from_bytes_vartime(&pt, in.data()), row.ok) << row.what;
    if (row.ok) {
      EXPECT_EQ(bytes(pt), row.want) << row.what;
    }
  }

  auto p2_bytes = [](const P2& r) {
    uint8_t out[32];
    p2_to_bytes(out, &r);
    return to_hex(std::span<const uint8_t>(out, 32));
  };
  P3 B;
  base_mult(&B, one);
  std::mt19937_64 rng(2552);
  for (int t = 0; t < 4; t++) {
    uint8_t a[32], b[32], sum[32];
    for (int i = 0; i < 32; i++) {
      a[i] = static_cast<uint8_t>(rng());
      b[i] = static_cast<uint8_t>(rng());
    }
    // Both scalars are below 2^252, so a + b is below 2^253 and the byte sum needs no reduction.
    // Round 0 zeroes a to cover a zero scalar.
    a[31] &= 0x0f;  // below 2^252
    b[31] &= 0x0f;
    if (t == 0) std::memset(a, 0, 32);
    unsigned carry = 0;
    for (int i = 0; i < 32; i++) {
      carry += static_cast<unsigned>(a[i]) + b[i];
      sum[i] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    P2 r;
    // Both terms use the point B, so the result must equal base_mult of a + b, compared through
    // their encodings.
    double_scalar_mult_vartime(&r, a, &B, b);
    base_mult(&h, sum);
    EXPECT_EQ(p2_bytes(r), bytes(h)) << t;
  }
  P2 r;
  // Two zero scalars must give the identity.
  double_scalar_mult_vartime(&r, zero, &B, zero);
  EXPECT_EQ(p2_bytes(r), identity);
}

}  // namespace
}  // namespace crypto
