// ML-DSA key generation, signing and verification against the published vectors, and the
// operation-table rules (context strings, external mu, key consistency).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/mldsa/internal/mldsa_scheme.h"
#include "crypto/mldsa/mldsa.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using testvec::to_hex;
using Bytes = std::vector<std::uint8_t>;
using S65 = mldsa::MlDsaSizes<65>;

// Builds the pure-signing prefix 0 ‖ len ‖ ctx: byte 0 stays zero from the sized constructor and
// the length fits one byte, so callers pass at most 255 context bytes. For ctx = {'x'} it yields
// {0x00, 0x01, 'x'}.
Bytes prefix_for(const Bytes& ctx) {
  Bytes p(2 + ctx.size());
  p[1] = static_cast<std::uint8_t>(ctx.size());
  std::copy(ctx.begin(), ctx.end(), p.begin() + 2);
  return p;
}

// Signs as the known-answer tests do: the given rnd (zero unless the case names one), the
// message under the context or, for the internal cases, the given mu.
void check_sign_case(const Bytes& sk, const testvec::WycheproofTest& test) {
  // A case with no ctx signs under the empty context, and one with no rnd uses 32 zero bytes, so
  // signing is deterministic and the output can be compared with the vector byte for byte.
  const Bytes ctx = test.has("ctx") ? test.hex("ctx") : Bytes{};
  Bytes rnd = test.has("rnd") ? test.hex("rnd") : Bytes(32, 0);
  Bytes sig(S65::signature_len);
  std::size_t sig_len = 0;
  int r;
  // Cases with no msg carry a 64-byte mu, which is passed with no prefix and the flag set true;
  // message cases below pass a prefix and false.
  if (!test.has("msg")) {
    r = mldsa::sign_internal<65>(sig.data(), &sig_len, test.hex("mu").data(), 64, nullptr, 0,
                                 rnd.data(), sk.data(), true);
  } else {
    // A context longer than 255 bytes cannot be encoded in the prefix's length byte, so this path
    // goes through the operation table instead. len starts at 99 so the check shows it is reset to
    // 0, and sig must still be all zero.
    if (ctx.size() > 255) {
      // The operation table refuses the context before signing.
      std::size_t len = 99;
      EXPECT_EQ(mldsa65()->method->sign_with_context(
                    sk.data(), sig.data(), &len, test.hex("msg").data(), 1, ctx.data(), ctx.size()),
                0);
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(sig, Bytes(S65::signature_len, 0));
      EXPECT_EQ(test.result, testvec::Result::kInvalid);
      return;
    }
    const Bytes msg = test.hex("msg"), prefix = prefix_for(ctx);
    r = mldsa::sign_internal<65>(sig.data(), &sig_len, msg.data(), msg.size(), prefix.data(),
                                 prefix.size(), rnd.data(), sk.data(), false);
  }
  // Signing must succeed only on cases the file marks valid, and the result must match the
  // expected signature exactly.
  ASSERT_EQ(r, 0);
  ASSERT_EQ(test.result, testvec::Result::kValid);
  EXPECT_EQ(sig_len, S65::signature_len);
  EXPECT_EQ(to_hex(sig), test.str("sig"));
}

TEST(MlDsaWycheproof, SignWithExpandedKey) {
  auto file = testvec::load_wycheproof("mldsa_65_sign_noseed_test.json");
  testvec::for_each_wycheproof_case(file, [](const auto& group, const auto& test) {
    const Bytes sk = group.hex("privateKey");
    // An expanded key is taken only at its size and only when it is consistent.
    Bytes pk(S65::public_key_len);
    // The size check comes first, so public_from_private is only given a buffer of the full
    // private-key length; a wrong size or an inconsistent key must be a case marked invalid.
    if (sk.size() != S65::private_key_len ||
        mldsa65()->method->public_from_private(pk.data(), sk.data()) != 1) {
      EXPECT_EQ(test.result, testvec::Result::kInvalid);
      return;
    }
    EXPECT_EQ(to_hex(pk), group.str("publicKey"));
    check_sign_case(sk, test);
  });
}

TEST(MlDsaWycheproof, SignWithSeed) {
  auto file = testvec::load_wycheproof("mldsa_65_sign_seed_test.json");
  testvec::for_each_wycheproof_case(file, [](const auto& group, const auto& test) {
    const Bytes seed = group.hex("privateSeed");
    // Seeds of any length other than 32 are rejected before key generation.
    if (seed.size() != 32) {
      EXPECT_EQ(test.result, testvec::Result::kInvalid);
      return;
    }
    Bytes pk(S65::public_key_len), sk(S65::private_key_len);
    ASSERT_EQ(mldsa65()->method->keygen_deterministic(pk.data(), sk.data(), seed.data()), 1);
    EXPECT_EQ(to_hex(pk), group.str("publicKey"));
    check_sign_case(sk, test);
  });
}

TEST(MlDsaWycheproof, Verify) {
  auto file = testvec::load_wycheproof("mldsa_65_verify_test.json");
  testvec::for_each_wycheproof_case(file, [](const auto& group, const auto& test) {
    const Bytes pk = group.hex("publicKey"), sig = test.hex("sig"), msg = test.hex("msg");
    const Bytes ctx = test.has("ctx") ? test.hex("ctx") : Bytes{};
    // The && short-circuits, so a public key of the wrong length gives ok = 0 without calling
    // verify. The test then requires acceptance exactly on valid cases.
    const int ok =
        pk.size() == S65::public_key_len &&
        mldsa65()->method->verify_with_context(pk.data(), sig.data(), sig.size(), msg.data(),
                                               msg.size(), ctx.data(), ctx.size());
    EXPECT_EQ(ok == 1, test.result == testvec::Result::kValid);
  });
}

// Runs the same checks over each algorithm record listed in the instantiation below.
class MlDsaSets : public ::testing::TestWithParam<const PqdsaAlgorithm*> {};

TEST_P(MlDsaSets, SignVerifyContextsAndExternalMu) {
  const PqdsaAlgorithm* alg = GetParam();
  const PqdsaMethod* m = alg->method;
  Bytes pk(alg->public_key_len), sk(alg->private_key_len), seed(32);
  ASSERT_EQ(m->keygen(pk.data(), sk.data(), seed.data()), 1);
  Bytes pk2(pk.size()), sk2(sk.size());
  // keygen and keygen_deterministic must give identical keys, so the seed buffer after keygen must
  // hold the 32 bytes that rebuild the same pair.
  ASSERT_EQ(m->keygen_deterministic(pk2.data(), sk2.data(), seed.data()), 1);
  EXPECT_EQ(pk, pk2);
  EXPECT_EQ(sk, sk2);
  Bytes derived(pk.size());
  ASSERT_EQ(m->public_from_private(derived.data(), sk.data()), 1);
  EXPECT_EQ(derived, pk);

  const Bytes msg = {'h', 'e', 'l', 'l', 'o'};
  Bytes sig(alg->signature_len), sig2(alg->signature_len);
  std::size_t len = 0, len2 = 0;
  ASSERT_EQ(m->sign_with_context(sk.data(), sig.data(), &len, msg.data(), msg.size(), nullptr, 0),
            1);
  EXPECT_EQ(len, alg->signature_len);
  ASSERT_EQ(m->sign_with_context(sk.data(), sig2.data(), &len2, msg.data(), msg.size(), nullptr, 0),
            1);
  // Two signatures of the same message under the same key differ, because sign_with_context draws
  // fresh randomness each time.
  EXPECT_NE(sig, sig2);  // hedged
  EXPECT_EQ(m->verify_with_context(pk.data(), sig.data(), len, msg.data(), msg.size(), nullptr, 0),
            1);
  EXPECT_EQ(
      m->verify_with_context(pk.data(), sig2.data(), len2, msg.data(), msg.size(), nullptr, 0), 1);
  // A different context, a length one short and a length one long must all fail: the length must
  // equal signature_len exactly.
  const Bytes other_ctx = {'x'};
  EXPECT_EQ(m->verify_with_context(pk.data(), sig.data(), len, msg.data(), msg.size(),
                                   other_ctx.data(), 1),
            0);
  EXPECT_EQ(
      m->verify_with_context(pk.data(), sig.data(), len - 1, msg.data(), msg.size(), nullptr, 0),
      0);
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_EQ(
      m->verify_with_context(pk.data(), longer.data(), len + 1, msg.data(), msg.size(), nullptr, 0),
      0);
  // Flips the low bit of the first, middle and last byte; each flip must break verification.
  for (std::size_t pos : {std::size_t{0}, alg->signature_len / 2, alg->signature_len - 1}) {
    Bytes bad = sig;
    bad[pos] ^= 0x01;
    EXPECT_EQ(
        m->verify_with_context(pk.data(), bad.data(), len, msg.data(), msg.size(), nullptr, 0), 0)
        << pos;
  }

  // 255 context bytes accepted; 256 refused with a zeroed signature.
  const Bytes ctx255(255, 0x5A), ctx256(256, 0x5A);
  ASSERT_EQ(
      m->sign_with_context(sk.data(), sig.data(), &len, msg.data(), msg.size(), ctx255.data(), 255),
      1);
  EXPECT_EQ(m->verify_with_context(pk.data(), sig.data(), len, msg.data(), msg.size(),
                                   ctx255.data(), 255),
            1);
  // sig still holds the valid signature from the 255-byte case, so the all-zero check shows that a
  // refused context overwrites the output.
  EXPECT_EQ(
      m->sign_with_context(sk.data(), sig.data(), &len, msg.data(), msg.size(), ctx256.data(), 256),
      0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(sig, Bytes(alg->signature_len, 0));

  // External mu equals the pure form over tr ‖ 00 ‖ len ‖ ctx ‖ M.
  Bytes tr(64), mu(64);
  // Takes tr from private-key bytes 64..127, after the two 32-byte seeds. mu = SHAKE256(tr ‖
  // prefix ‖ msg, 64 bytes), which must match what sign_with_context computes internally.
  std::memcpy(tr.data(), sk.data() + 64, 64);
  const Bytes prefix = prefix_for(ctx255);
  mldsa::shake256_concat(mu.data(), 64, tr.data(), 64, prefix.data(), prefix.size(), msg.data(),
                         msg.size());
  // Checks both directions: a signature over external mu verifies as a message signature, and a
  // message signature verifies against mu.
  ASSERT_EQ(m->sign_external_mu(sk.data(), sig.data(), &len, mu.data()), 1);
  EXPECT_EQ(m->verify_with_context(pk.data(), sig.data(), len, msg.data(), msg.size(),
                                   ctx255.data(), 255),
            1);
  ASSERT_EQ(
      m->sign_with_context(sk.data(), sig.data(), &len, msg.data(), msg.size(), ctx255.data(), 255),
      1);
  EXPECT_EQ(m->verify_external_mu(pk.data(), sig.data(), len, mu.data()), 1);
}

TEST_P(MlDsaSets, PrivateKeyConsistency) {
  const PqdsaAlgorithm* alg = GetParam();
  const PqdsaMethod* m = alg->method;
  Bytes pk(alg->public_key_len), sk(alg->private_key_len), seed(32, 0x11);
  m->keygen_deterministic(pk.data(), sk.data(), seed.data());
  // Bytes per secret polynomial: 256 coefficients at 4 bits gives 128 for ML-DSA-65, and at 3 bits
  // gives 96 for the other two sets.
  const std::size_t eta_bytes = alg->id == kNidMlDsa65 ? 128 : 96;
  // (pk_len − 32) / 320 is k, and t0 takes 416 bytes per polynomial at the end of the key. For
  // ML-DSA-65, 4032 − 416·6 = 1536.
  const std::size_t t0_offset = alg->private_key_len - 416 * ((alg->public_key_len - 32) / 320);
  struct {
    std::size_t pos;
    std::uint8_t value;  // XORed in
    bool consistent;
  } cases[] = {
      {40, 0x01, true},                        // K is not checked
      {70, 0x01, false},                       // tr
      {t0_offset + 3, 0x01, false},            // t0
      {128, 0xFF, false},                      // s1 out of range
      {128 + 5 * eta_bytes + 2, 0xFF, false},  // s1 or s2 out of range
  };
  for (const auto& c : cases) {
    Bytes bad = sk;
    bad[c.pos] ^= c.value;
    // out is prefilled with 0xAA so the zero check shows that a rejected key clears the whole
    // output.
    Bytes out(pk.size(), 0xAA);
    EXPECT_EQ(m->public_from_private(out.data(), bad.data()), c.consistent ? 1 : 0) << c.pos;
    if (!c.consistent) {
      EXPECT_EQ(out, Bytes(pk.size(), 0)) << c.pos;
    }
  }
}

// Each instantiation is named after its record's name field.
INSTANTIATE_TEST_SUITE_P(AllSets, MlDsaSets, ::testing::Values(mldsa44(), mldsa65(), mldsa87()),
                         [](const auto& info) { return std::string(info.param->name); });

TEST(MlDsaParams, Records) {
  struct {
    const PqdsaAlgorithm* alg;
    int id;
    std::size_t pk, sk, sig;
  } rows[] = {{mldsa44(), 994, 1312, 2560, 2420},
              {mldsa65(), 995, 1952, 4032, 3309},
              {mldsa87(), 996, 2592, 4896, 4627}};
  for (const auto& r : rows) {
    EXPECT_EQ(r.alg->id, r.id);
    EXPECT_EQ(r.alg->public_key_len, r.pk);
    EXPECT_EQ(r.alg->private_key_len, r.sk);
    EXPECT_EQ(r.alg->signature_len, r.sig);
    // Byte 8 of the OID runs 0x11, 0x12, 0x13 as the id runs 994 to 996.
    EXPECT_EQ(r.alg->oid[8], 0x11 + (r.id - 994));
    EXPECT_EQ(pqdsa_find_by_id(r.id), r.alg);
  }
  // An id with no record gives nullptr.
  EXPECT_EQ(pqdsa_find_by_id(993), nullptr);
}

}  // namespace
}  // namespace crypto
