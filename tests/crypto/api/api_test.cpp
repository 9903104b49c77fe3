// The programming interface's RSA half, random fill and status, against the Wycheproof files.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "crypto/api/api.h"
#include "crypto/api/symmetric.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/mem.h"
#include "crypto/evp/evp.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto::api {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Api, RandomAndStatus) {
  Bytes empty;
  // An empty buffer is still a success.
  EXPECT_TRUE(rand_fill(empty).has_value());
  Bytes a(32, 0), b(32, 0);
  ASSERT_TRUE(rand_fill(a).has_value());
  ASSERT_TRUE(rand_fill(b).has_value());
  // Two independent 32-byte fills are expected to differ. An equal pair by chance is practically
  // impossible.
  EXPECT_NE(a, b);
  auto status = fips_mode_status();
  // In this build the status is an error with exactly this text.
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "FIPS mode not enabled!");
}

// Each Wycheproof file is paired with the parameter set its keys and digest are checked against.
TEST(Api, Pkcs1VerificationWithParameterSets) {
  struct File {
    const char* name;
    const RsaParameters* params;
  } files[] = {{"rsa_signature_2048_sha256_test.json", &RSA_PKCS1_2048_8192_SHA256},
               {"rsa_signature_3072_sha384_test.json", &RSA_PKCS1_3072_8192_SHA384},
               {"rsa_signature_4096_sha512_test.json", &RSA_PKCS1_2048_8192_SHA512}};
  for (const File& f : files) {
    auto file = testvec::load_wycheproof(f.name);
    testvec::for_each_wycheproof_case(
        file, [&](const testvec::WycheproofGroup& g, const testvec::WycheproofTest& t) {
          // Both key forms: RSAPublicKey and SubjectPublicKeyInfo.
          for (const char* field : {"publicKeyAsn", "publicKeyDer"}) {
            // The key comes from the group and the message and signature from the case. The same
            // case is tried with each key encoding.
            bool ok = rsa_verify_with_params(*f.params, g.hex(field), t.hex("msg"), t.hex("sig"));
            // Cases marked acceptable are not checked either way.
            if (t.result == testvec::Result::kValid) {
              EXPECT_TRUE(ok) << field;
            }
            if (t.result == testvec::Result::kInvalid) {
              EXPECT_FALSE(ok) << field;
            }
          }
        });
  }
  // A 2048-bit key under a 3072-bit minimum is invalid whatever the signature.
  auto file = testvec::load_wycheproof("rsa_signature_2048_sha256_test.json");
  // Only the first group is used, and the loop stops at its first valid case, because one such
  // case is enough.
  const auto& g = file.groups.front();
  for (const auto& t : g.tests) {
    if (t.result != testvec::Result::kValid) continue;
    EXPECT_FALSE(rsa_verify_with_params(RSA_PKCS1_3072_8192_SHA384, g.hex("publicKeyAsn"),
                                        t.hex("msg"), t.hex("sig")));
    break;
  }
}

// Only the SubjectPublicKeyInfo form of the key is tried for PSS.
TEST(Api, PssVerification) {
  auto file = testvec::load_wycheproof("rsa_pss_2048_sha256_mgf1_32_test.json");
  testvec::for_each_wycheproof_case(
      file, [&](const testvec::WycheproofGroup& g, const testvec::WycheproofTest& t) {
        bool ok = rsa_verify_with_params(RSA_PSS_2048_8192_SHA256, g.hex("publicKeyDer"),
                                         t.hex("msg"), t.hex("sig"));
        if (t.result == testvec::Result::kValid) {
          EXPECT_TRUE(ok);
        }
        if (t.result == testvec::Result::kInvalid) {
          EXPECT_FALSE(ok);
        }
      });
}

TEST(Api, KeyPairSignAndVerify) {
  auto file = testvec::load_wycheproof("rsa_pkcs1_2048_test.json");
  // The private key comes from the first group of the file.
  auto pair = rsa_key_pair_from_pkcs8(file.groups.front().hex("privateKeyPkcs8"));
  ASSERT_TRUE(pair.has_value()) << pair.error().reason;
  // 256 bytes is a 2048-bit modulus, and {1, 0, 1} is the exponent 65537.
  ASSERT_EQ(pair->public_modulus_len(), 256u);
  EXPECT_EQ(pair->e, (Bytes{1, 0, 1}));
  Bytes msg = {'h', 'i'};
  // Each signing encoding is paired with the parameter set whose verifier should accept its
  // signatures.
  for (auto [enc, params] : {std::pair{RSA_PKCS1_SHA256, &RSA_PKCS1_2048_8192_SHA256},
                             std::pair{RSA_PSS_SHA384, &RSA_PSS_2048_8192_SHA384}}) {
    // The buffer is exactly the modulus length.
    Bytes sig(256);
    ASSERT_TRUE(rsa_sign_into(*pair, enc, msg, sig).has_value());
    EXPECT_TRUE(rsa_verify_with_params(*params, pair->public_key_pkcs1, msg, sig));
    // Over the digest computed first, with the set's digest only.
    const Bytes hash = digest(params->digest, msg);
    EXPECT_TRUE(
        rsa_verify_digest_with_params(*params, params->digest, pair->public_key_pkcs1, hash, sig));
    // The digest is truncated to SHA-1's 20 bytes, so only the digest named outside the set can
    // cause the refusal.
    EXPECT_FALSE(rsa_verify_digest_with_params(*params, DigestAlg::kSha1, pair->public_key_pkcs1,
                                               Bytes(hash.begin(), hash.begin() + 20), sig));
    // Flipping one bit of the signature must make both the digest and the message verifiers
    // refuse.
    sig[0] ^= 1;
    EXPECT_FALSE(
        rsa_verify_digest_with_params(*params, params->digest, pair->public_key_pkcs1, hash, sig));
    EXPECT_FALSE(rsa_verify_with_params(*params, pair->public_key_pkcs1, msg, sig));
  }
  // The key's own PKCS #1 form is the pair's.
  EXPECT_EQ(rsa_public_key_to_pkcs1(pair->key), pair->public_key_pkcs1);
  // Copies share the key object.
  PKey copy = pair->key;
  EXPECT_EQ(copy.get(), pair->key.get());
  EXPECT_EQ(copy.bits(), 2048);
}

TEST(Api, KeyRejections) {
  // A 1024-bit key is too small.
  PKeyCtx* ctx = pkey_ctx_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY* small = nullptr;
  ASSERT_EQ(pkey_keygen_init(ctx), 1);
  // The key size is set by string control before generation.
  ASSERT_EQ(pkey_ctx_ctrl_str(ctx, "rsa_keygen_bits", "1024"), 1);
  ASSERT_EQ(pkey_keygen(ctx, &small), 1);
  // The context is freed once the key exists. The key itself stays owned here until pkey_free
  // below.
  pkey_ctx_free(ctx);
  CBB cbb;
  uint8_t* der = nullptr;
  size_t len = 0;
  // An initial capacity of 0 is given to cbb_init.
  ASSERT_EQ(cbb_init(&cbb, 0), 1);
  ASSERT_EQ(pkey_marshal_private_key(&cbb, small), 1);
  // cbb_finish hands der to the caller, which must release it with mem_free.
  ASSERT_EQ(cbb_finish(&cbb, &der, &len), 1);
  auto r = rsa_key_pair_from_pkcs8(Bytes(der, der + len));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), KeyRejected::too_small());
  mem_free(der);
  pkey_free(small);

  // 30 00 is an empty DER SEQUENCE. It is well-formed DER but not a PKCS #8 key, so it is rejected
  // as an encoding error.
  EXPECT_EQ(rsa_key_pair_from_pkcs8(Bytes{0x30, 0x00}).error(), KeyRejected::invalid_encoding());
  EXPECT_EQ(public_key_from_spki(Bytes{1, 2, 3}).error(), KeyRejected::invalid_encoding());
}

}  // namespace
}  // namespace crypto::api

namespace crypto::api {
namespace {

TEST(ApiCurve, EcdsaAndEd25519Wycheproof) {
  struct File {
    const char* name;
    EcdsaAlg alg;
  } files[] = {{"ecdsa_secp256r1_sha256_test.json", EcdsaAlg::kP256Sha256},
               {"ecdsa_secp384r1_sha384_test.json", EcdsaAlg::kP384Sha384}};
  for (const File& f : files) {
    auto file = testvec::load_wycheproof(f.name);
    testvec::for_each_wycheproof_case(
        file, [&](const testvec::WycheproofGroup& g, const testvec::WycheproofTest& t) {
          // SubjectPublicKeyInfo and the bare uncompressed point.
          for (const char* field : {"publicKeyDer", "publicKey.uncompressed"}) {
            // Each case is tried with both key forms, and both must give the same verdict.
            bool ok = ecdsa_verify(f.alg, g.hex(field), t.hex("msg"), t.hex("sig"));
            if (t.result == testvec::Result::kValid) {
              EXPECT_TRUE(ok) << field;
            }
            if (t.result == testvec::Result::kInvalid) {
              EXPECT_FALSE(ok) << field;
            }
          }
        });
  }
  // A P-256 key where P-384 is expected.
  auto p256 = testvec::load_wycheproof("ecdsa_secp256r1_sha256_test.json");
  const auto& g = p256.groups.front();
  const auto& t = g.tests.front();
  // The key is refused for the curve mismatch, whatever this case's expected result.
  EXPECT_FALSE(
      ecdsa_verify(EcdsaAlg::kP384Sha384, g.hex("publicKeyDer"), t.hex("msg"), t.hex("sig")));

  auto ed = testvec::load_wycheproof("ed25519_test.json");
  testvec::for_each_wycheproof_case(
      ed, [&](const testvec::WycheproofGroup& eg, const testvec::WycheproofTest& et) {
        // The key is given both in SubjectPublicKeyInfo form and as the raw public key.
        for (const char* field : {"publicKeyDer", "publicKey.pk"}) {
          bool ok = ed25519_verify(eg.hex(field), et.hex("msg"), et.hex("sig"));
          if (et.result == testvec::Result::kValid) {
            EXPECT_TRUE(ok) << field;
          }
          if (et.result == testvec::Result::kInvalid) {
            EXPECT_FALSE(ok) << field;
          }
        }
      });
}

// Fixed-length (r ‖ s) ECDSA signatures from the Wycheproof P1363 file; wrong lengths are invalid.
TEST(ApiCurve, EcdsaFixedLengthSignatures) {
  auto file = testvec::load_wycheproof("ecdsa_secp256r1_sha256_p1363_test.json");
  testvec::for_each_wycheproof_case(
      file, [&](const testvec::WycheproofGroup& g, const testvec::WycheproofTest& t) {
        // kFixed selects the r ‖ s layout in place of DER.
        bool ok = ecdsa_verify(EcdsaAlg::kP256Sha256, EcdsaSigFormat::kFixed, g.hex("publicKeyDer"),
                               t.hex("msg"), t.hex("sig"));
        if (t.result == testvec::Result::kValid) {
          EXPECT_TRUE(ok);
        }
        if (t.result == testvec::Result::kInvalid) {
          EXPECT_FALSE(ok);
        }
      });
}

// Marshals the private key to PKCS #8 DER through a growable CBB, copies the result out and frees
// the buffer. EXPECT_EQ rather than ASSERT lets a failure still return bytes.
Bytes pkcs8_of(const PKey& key) {
  CBB cbb;
  uint8_t* der = nullptr;
  size_t len = 0;
  cbb_init(&cbb, 0);
  EXPECT_EQ(pkey_marshal_private_key(&cbb, key.get()), 1);
  cbb_finish(&cbb, &der, &len);
  Bytes out(der, der + len);
  mem_free(der);
  return out;
}

// ECDSA and Ed25519 key pairs from PKCS #8 sign what the verifiers accept; EC key shares agree.
TEST(ApiCurve, KeyPairsSigningAndKeyShares) {
  auto ec = ec_private_generate(EcdsaAlg::kP256Sha256);
  ASSERT_TRUE(ec.has_value());
  const Bytes der = pkcs8_of(*ec);
  // A P-256 key read as P-384 is refused as the wrong algorithm, not as a bad encoding.
  EXPECT_EQ(ecdsa_key_pair_from_pkcs8(EcdsaAlg::kP384Sha384, der).error(),
            KeyRejected::wrong_algorithm());
  // The PKCS #8 or SEC 1 reader accepts the PKCS #8 form here.
  auto pair = ecdsa_key_pair_from_pkcs8_or_sec1(EcdsaAlg::kP256Sha256, der);
  ASSERT_TRUE(pair.has_value());
  const Bytes msg = {'k', 'e', 'y'};
  auto sig = ecdsa_sign(*pair, msg);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(ecdsa_verify(EcdsaAlg::kP256Sha256, pair->public_point, msg, *sig));
  // A fixed-length P-256 signature needs 64 bytes (32 for r, 32 for s), so 63 bytes is refused on
  // length.
  EXPECT_FALSE(ecdsa_verify(EcdsaAlg::kP256Sha256, EcdsaSigFormat::kFixed, pair->public_point, msg,
                            Bytes(63, 1)));
  // The same signature over the digest computed first: accepted with the digest it was made with,
  // refused when the call names a digest of another length, or another curve.
  const Bytes hash = digest(DigestAlg::kSha256, msg);
  EXPECT_TRUE(ecdsa_verify_digest(EcdsaAlg::kP256Sha256, DigestAlg::kSha256, pair->public_point,
                                  hash, *sig));
  EXPECT_FALSE(ecdsa_verify_digest(EcdsaAlg::kP256Sha256, DigestAlg::kSha384, pair->public_point,
                                   hash, *sig));
  EXPECT_FALSE(ecdsa_verify_digest(EcdsaAlg::kP384Sha384, DigestAlg::kSha256, pair->public_point,
                                   hash, *sig));

  PKeyCtx* gen = pkey_ctx_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* ed = nullptr;
  ASSERT_EQ(pkey_keygen_init(gen), 1);
  ASSERT_EQ(pkey_keygen(gen, &ed), 1);
  pkey_ctx_free(gen);
  // The generated Ed25519 key goes through PKCS #8 and back, so the reader is what gets tested.
  auto ed_pair = ed25519_private_key_from_pkcs8(pkcs8_of(PKey(ed)));
  ASSERT_TRUE(ed_pair.has_value());
  EXPECT_EQ(ed_pair->seed.size(), 32u);
  auto ed_sig = ed25519_sign(*ed_pair, msg);
  ASSERT_TRUE(ed_sig.has_value());
  CBB cbb;
  uint8_t* spki = nullptr;
  size_t spki_len = 0;
  cbb_init(&cbb, 0);
  // The key taken from the pair is marshalled to SubjectPublicKeyInfo for the verifier.
  ASSERT_EQ(pkey_marshal_public_key(&cbb, ed_pair->key.get()), 1);
  cbb_finish(&cbb, &spki, &spki_len);
  EXPECT_TRUE(ed25519_verify(Bytes(spki, spki + spki_len), msg, *ed_sig));
  // The raw public key is the last 32 bytes of the SubjectPublicKeyInfo.
  EXPECT_EQ(ed_pair->public_key, Bytes(spki + spki_len - 32, spki + spki_len));
  mem_free(spki);
  // The EC PKCS #8 from above is refused by the Ed25519 reader as the wrong algorithm.
  EXPECT_EQ(ed25519_private_key_from_pkcs8(der).error(), KeyRejected::wrong_algorithm());

  // RFC 8032 section 7.1, test 1: the seed's public key and its signature of the empty message.
  auto rfc = ed25519_key_pair_from_seed(
      testvec::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(rfc.has_value());
  EXPECT_EQ(testvec::to_hex(rfc->public_key),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(
      testvec::to_hex(*ed25519_sign(*rfc, {})),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701"
      "cf9b46bd25bf5f0595bbe24655141438e7a100b");
  // An Ed25519 key cannot make an ECDSA signature.
  EXPECT_FALSE(ecdsa_sign_digest(rfc->key, DigestAlg::kSha256, Bytes(32, 1)).has_value());
  // A seed must be 32 bytes, so 31 is refused.
  EXPECT_EQ(ed25519_key_pair_from_seed(Bytes(31, 1)).error(), KeyRejected::invalid_encoding());

  // Key shares on P-384: both sides agree; bad points are refused with their reasons.
  auto a = ec_private_generate(EcdsaAlg::kP384Sha384);
  auto b = ec_private_generate(EcdsaAlg::kP384Sha384);
  ASSERT_TRUE(a && b);
  auto a_pub = agreement_public_key(*a);
  auto b_pub = agreement_public_key(*b);
  ASSERT_TRUE(a_pub && b_pub);
  // An uncompressed P-384 point is 97 bytes: one prefix byte and two 48-byte coordinates.
  EXPECT_EQ(a_pub->size(), 97u);
  auto b_peer = ec_public_key_from_point(*b_pub, EcdsaAlg::kP384Sha384);
  auto a_peer = ec_public_key_from_point(*a_pub, EcdsaAlg::kP384Sha384);
  ASSERT_TRUE(a_peer && b_peer);
  EXPECT_EQ(*agree_ephemeral(*a, *b_peer), *agree_ephemeral(*b, *a_peer));
  auto compressed = ec_public_key_to_bytes(*a, true);
  ASSERT_TRUE(compressed.has_value());
  // A compressed point is 49 bytes: one prefix byte and x alone.
  EXPECT_EQ(compressed->size(), 49u);
  Bytes off_curve = *a_pub;
  // Flipping the low bit of y moves the point off the curve. The bytes still parse, so the reason
  // is inconsistent components.
  off_curve.back() ^= 1;
  EXPECT_EQ(ec_public_key_from_point(off_curve, EcdsaAlg::kP384Sha384).error(),
            KeyRejected::inconsistent_components());
  // Dropping a byte leaves 96 bytes, which is not a valid point length, so the reason is an
  // encoding error.
  EXPECT_EQ(ec_public_key_from_point(Bytes(a_pub->begin(), a_pub->end() - 1), EcdsaAlg::kP384Sha384)
                .error(),
            KeyRejected::invalid_encoding());
}

// Bytes after a key are refused the same way for every key type and reader: PKCS #8 of EC and
// Ed25519 keys as for RSA, and SubjectPublicKeyInfo.
TEST(ApiCurve, TrailingBytesAfterAKeyAreRefused) {
  auto ec = ec_private_generate(EcdsaAlg::kP256Sha256);
  ASSERT_TRUE(ec.has_value());
  PKeyCtx* gen = pkey_ctx_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* ed_raw = nullptr;
  ASSERT_EQ(pkey_keygen_init(gen), 1);
  ASSERT_EQ(pkey_keygen(gen, &ed_raw), 1);
  pkey_ctx_free(gen);
  const PKey ed(ed_raw);
  // Same as pkcs8_of, but for the public SubjectPublicKeyInfo form.
  auto spki_of = [](const PKey& key) {
    CBB cbb;
    uint8_t* der = nullptr;
    size_t len = 0;
    cbb_init(&cbb, 0);
    EXPECT_EQ(pkey_marshal_public_key(&cbb, key.get()), 1);
    cbb_finish(&cbb, &der, &len);
    Bytes out(der, der + len);
    mem_free(der);
    return out;
  };
  const Bytes ec_pkcs8 = pkcs8_of(*ec), ed_pkcs8 = pkcs8_of(ed);
  const Bytes ec_spki = spki_of(*ec), ed_spki = spki_of(ed);
  const Bytes msg = {'m'};
  auto ed_pair = ed25519_private_key_from_pkcs8(ed_pkcs8);
  ASSERT_TRUE(ed_pair.has_value());
  const Bytes ed_sig = *ed25519_sign(*ed_pair, msg);
  auto ec_pair = ecdsa_key_pair_from_pkcs8(EcdsaAlg::kP256Sha256, ec_pkcs8);
  ASSERT_TRUE(ec_pair.has_value());
  const Bytes ec_sig = *ecdsa_sign(*ec_pair, msg);
  // Each reader with the exact encoding (accepted) and with the suffix appended (refused).
  struct Row {
    const char* name;
    std::function<bool(const Bytes& suffix)> accepted;
  } rows[] = {
      {"EC PKCS #8",
       [&](const Bytes& t) {
         Bytes der = ec_pkcs8;
         der.insert(der.end(), t.begin(), t.end());
         auto r = ecdsa_key_pair_from_pkcs8(EcdsaAlg::kP256Sha256, der);
         if (!r) {
           // Only a refusal is checked for its reason, and that reason must be an encoding error.
           EXPECT_EQ(r.error(), KeyRejected::invalid_encoding());
         }
         return r.has_value();
       }},
      {"EC PKCS #8 or SEC 1",
       [&](const Bytes& t) {
         Bytes der = ec_pkcs8;
         der.insert(der.end(), t.begin(), t.end());
         return ecdsa_key_pair_from_pkcs8_or_sec1(EcdsaAlg::kP256Sha256, der).has_value();
       }},
      {"Ed25519 PKCS #8",
       [&](const Bytes& t) {
         Bytes der = ed_pkcs8;
         der.insert(der.end(), t.begin(), t.end());
         auto r = ed25519_private_key_from_pkcs8(der);
         if (!r) {
           EXPECT_EQ(r.error(), KeyRejected::invalid_encoding());
         }
         return r.has_value();
       }},
      {"EC SubjectPublicKeyInfo",
       [&](const Bytes& t) {
         Bytes der = ec_spki;
         der.insert(der.end(), t.begin(), t.end());
         // This reader asks for key kind 408.
         return public_key_from_spki_kind(der, 408).has_value();
       }},
      {"EC SubjectPublicKeyInfo in a signature check",
       [&](const Bytes& t) {
         Bytes der = ec_spki;
         der.insert(der.end(), t.begin(), t.end());
         return ecdsa_verify(EcdsaAlg::kP256Sha256, der, msg, ec_sig);
       }},
      {"Ed25519 SubjectPublicKeyInfo in a signature check",
       [&](const Bytes& t) {
         Bytes der = ed_spki;
         der.insert(der.end(), t.begin(), t.end());
         return ed25519_verify(der, msg, ed_sig);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The exact encoding must pass, and both a lone zero byte and a trailing empty SEQUENCE must
    // be refused.
    EXPECT_TRUE(row.accepted({}));
    EXPECT_FALSE(row.accepted({0x00}));
    EXPECT_FALSE(row.accepted({0x30, 0x00}));
  }
}

TEST(ApiCurve, X25519Agreement) {
  auto a = x25519_private_generate();
  auto b = x25519_private_generate();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  auto ab = agree_ephemeral(*a, *b);
  auto ba = agree_ephemeral(*b, *a);
  ASSERT_TRUE(ab.has_value());
  ASSERT_TRUE(ba.has_value());
  // Both sides derive the same 32-byte secret.
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(ab->size(), 32u);
  // Any 32 bytes are taken as an X25519 public key, while 31 bytes are refused.
  EXPECT_EQ(x25519_public_from_bytes(Bytes(31, 9)).error(), KeyRejected::invalid_encoding());
  EXPECT_TRUE(x25519_public_from_bytes(Bytes(32, 9)).has_value());

  // RFC 7748 section 6.1: Alice's private key gives her public key and, with Bob's public key,
  // the shared secret.
  auto alice = x25519_private_from_bytes(
      testvec::from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(testvec::to_hex(*agreement_public_key(*alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto bob = x25519_public_from_bytes(
      testvec::from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(bob.has_value());
  EXPECT_EQ(testvec::to_hex(*agree_ephemeral(*alice, *bob)),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A private key must be 32 bytes, so 33 is refused.
  EXPECT_EQ(x25519_private_from_bytes(Bytes(33, 1)).error(), KeyRejected::invalid_encoding());
}

TEST(ApiCurve, KeysFromPartsAndKinds) {
  // An EC private key from its scalar agrees with a generated one both ways; a zero scalar, one
  // longer than the order and the order itself are refused.
  const Bytes one_two_three(32, 0x23);
  auto mine = ec_private_key_from_scalar(EcdsaAlg::kP256Sha256, one_two_three);
  ASSERT_TRUE(mine.has_value());
  auto other = ec_private_generate(EcdsaAlg::kP256Sha256);
  ASSERT_TRUE(other.has_value());
  auto other_pub = ec_public_key_from_point(*agreement_public_key(*other), EcdsaAlg::kP256Sha256);
  auto mine_pub = ec_public_key_from_point(*agreement_public_key(*mine), EcdsaAlg::kP256Sha256);
  ASSERT_TRUE(other_pub.has_value());
  ASSERT_TRUE(mine_pub.has_value());
  // Agreement from the imported scalar and the generated key matches in both directions.
  EXPECT_EQ(*agree_ephemeral(*mine, *other_pub), *agree_ephemeral(*other, *mine_pub));
  const Bytes p256_order =
      testvec::from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // The refused scalars are all zeros, a 33-byte value and the group order itself. Each is refused
  // as an encoding error.
  for (const Bytes& bad : {Bytes(32, 0), Bytes(33, 1), p256_order}) {
    EXPECT_EQ(ec_private_key_from_scalar(EcdsaAlg::kP256Sha256, bad).error(),
              KeyRejected::invalid_encoding());
  }

  // A SubjectPublicKeyInfo of the expected kind, of another kind, and none. An Ed25519 key is
  // type 949 and X25519 948.
  const Bytes ed_spki = testvec::from_hex(
      "302a300506032b6570032100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto ed = public_key_from_spki_kind(ed_spki, 949);
  ASSERT_TRUE(ed.has_value());
  EXPECT_EQ(ed->type(), 949);
  // An Ed25519 key asked for as kind 948 is the wrong algorithm.
  EXPECT_EQ(public_key_from_spki_kind(ed_spki, 948).error(), KeyRejected::wrong_algorithm());
  // An empty SEQUENCE carries no key at all.
  EXPECT_EQ(public_key_from_spki_kind(Bytes{0x30, 0x00}, 949).error(),
            KeyRejected::invalid_encoding());
  // Only a key holding RSA has a PKCS #1 form.
  EXPECT_FALSE(rsa_public_key_to_pkcs1(*ed).has_value());
  // An empty PKey holds no key and has no PKCS #1 form.
  EXPECT_FALSE(rsa_public_key_to_pkcs1(PKey()).has_value());
}

}  // namespace
}  // namespace crypto::api
