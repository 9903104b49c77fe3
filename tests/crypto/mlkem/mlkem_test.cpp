// ML-KEM key generation, encapsulation and decapsulation against the published vectors, implicit
// rejection, the key checks and the method-table argument rules.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/digest/keccak.h"
#include "crypto/mlkem/internal/mlkem_scheme.h"
#include "crypto/mlkem/mlkem.h"
#include "crypto/testvec/text_vectors.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using testvec::from_hex;
using testvec::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Maps the parameterSet strings of the vector files to method tables. Any other name gives
// nullptr, which only the keygen-from-seed test asserts against before use.
const KemAlgorithm* alg_for(const std::string& name) {
  if (name == "ML-KEM-512") return mlkem512();
  if (name == "ML-KEM-768") return mlkem768();
  if (name == "ML-KEM-1024") return mlkem1024();
  return nullptr;
}

struct KeyPair {
  Bytes pk, sk;
};

// Sizes both buffers from the table and runs deterministic key generation from a 64-byte seed,
// passing the capacities in and out through pk_len and sk_len. A failure is recorded with EXPECT,
// not ASSERT, so the caller still gets the zero-filled buffers back.
KeyPair keygen(const KemAlgorithm* alg, const Bytes& seed) {
  KeyPair kp{Bytes(alg->public_key_len), Bytes(alg->secret_key_len)};
  std::size_t pk_len = kp.pk.size(), sk_len = kp.sk.size();
  EXPECT_EQ(
      alg->method->keygen_deterministic(kp.pk.data(), &pk_len, kp.sk.data(), &sk_len, seed.data()),
      1);
  return kp;
}

// Decapsulates into a 32-byte buffer and hands the method's return value back through ok. The
// caller must pass a secret key and ciphertext of the set's sizes, because the operation takes
// them without lengths.
Bytes decaps(const KemAlgorithm* alg, const Bytes& sk, const Bytes& ct, int* ok) {
  Bytes ss(32);
  std::size_t ss_len = ss.size();
  *ok = alg->method->decaps(ss.data(), &ss_len, ct.data(), sk.data());
  return ss;
}

// Byte i is n * 31 + i modulo 256, so seed_of(1) runs 31, 32, ..., 94 and seed_of(2) starts at 62.
// The last 32 bytes end up as the secret key's final 32 bytes.
Bytes seed_of(int n) {
  Bytes s(64);
  for (int i = 0; i < 64; ++i) s[i] = static_cast<std::uint8_t>(n * 31 + i);
  return s;
}

TEST(MlKemParams, RecordsAndLookup) {
  struct {
    const KemAlgorithm* alg;
    int id;
    const char* name;
    std::uint64_t pk, sk, ct;
  } rows[] = {{mlkem512(), 988, "MLKEM512 ", 800, 1632, 768},
              {mlkem768(), 989, "MLKEM768 ", 1184, 2400, 1088},
              {mlkem1024(), 990, "MLKEM1024 ", 1568, 3168, 1568}};
  for (const auto& r : rows) {
    EXPECT_EQ(r.alg->id, r.id);
    EXPECT_STREQ(r.alg->name, r.name);
    EXPECT_EQ(r.alg->public_key_len, r.pk);
    EXPECT_EQ(r.alg->secret_key_len, r.sk);
    EXPECT_EQ(r.alg->ciphertext_len, r.ct);
    EXPECT_EQ(r.alg->shared_secret_len, 32u);
    EXPECT_EQ(r.alg->keygen_seed_len, 64u);
    EXPECT_EQ(r.alg->encaps_seed_len, 32u);
    EXPECT_EQ(r.alg->oid_len, 9);
    // The OID's ninth and last byte follows the id: 988 gives 1, 989 gives 2 and 990 gives 3.
    EXPECT_EQ(r.alg->oid[8], r.id - 987);
    EXPECT_EQ(kem_find_by_id(r.id), r.alg);
  }
  EXPECT_EQ(kem_find_by_id(991), nullptr);
}

TEST(MlKemWycheproof, KeygenFromSeed) {
  auto file = testvec::load_wycheproof("mlkem_768_keygen_seed_test.json");
  testvec::for_each_wycheproof_case(file, [](const auto& group, const auto& test) {
    const KemAlgorithm* alg = alg_for(group.str("parameterSet"));
    // An ASSERT inside the lambda ends only the current case, not the whole test.
    ASSERT_NE(alg, nullptr);
    KeyPair kp = keygen(alg, test.hex("seed"));
    EXPECT_EQ(to_hex(kp.pk), test.str("ek"));
    EXPECT_EQ(to_hex(kp.sk), test.str("dk"));
  });
}

TEST(MlKemWycheproof, Encapsulation) {
  auto file = testvec::load_wycheproof("mlkem_768_encaps_test.json");
  testvec::for_each_wycheproof_case(file, [](const auto& group, const auto& test) {
    const KemAlgorithm* alg = alg_for(group.str("parameterSet"));
    const Bytes ek = test.hex("ek"), m = test.hex("m");
    Bytes ct(alg->ciphertext_len), ss(32);
    std::size_t ct_len = ct.size(), ss_len = ss.size();
    // The operations take keys without lengths: a key of the wrong size is refused here, as the
    // key objects refuse it before any operation sees it.
    const bool sized = ek.size() == alg->public_key_len && m.size() == 32;
    // The && short-circuits, so a wrong-sized key or message never reaches encaps_deterministic
    // and ok stays 0, which is what invalid cases expect.
    const int ok = sized && alg->method->encaps_deterministic(ct.data(), &ct_len, ss.data(),
                                                              &ss_len, ek.data(), m.data());
    if (test.result == testvec::Result::kValid) {
      ASSERT_EQ(ok, 1);
      EXPECT_EQ(to_hex(ct), test.str("c"));
      EXPECT_EQ(to_hex(ss), test.str("K"));
    } else {
      EXPECT_EQ(ok, 0);
    }
  });
}

TEST(MlKemWycheproof, KeygenAndDecapsulation) {
  auto file = testvec::load_wycheproof("mlkem_768_test.json");
  testvec::for_each_wycheproof_case(file, [](const auto& group, const auto& test) {
    const KemAlgorithm* alg = alg_for(group.str("parameterSet"));
    const Bytes seed = test.hex("seed"), c = test.hex("c");
    // A wrong-sized seed or ciphertext can't be passed to the length-free operations, so such a
    // case must be marked invalid and is not run.
    if (seed.size() != alg->keygen_seed_len || c.size() != alg->ciphertext_len) {
      EXPECT_EQ(test.result, testvec::Result::kInvalid);
      return;
    }
    KeyPair kp = keygen(alg, seed);
    if (test.has("ek")) {
      EXPECT_EQ(to_hex(kp.pk), test.str("ek"));
    }
    int ok = 0;
    Bytes ss = decaps(alg, kp.sk, c, &ok);
    // A well-sized ciphertext always decapsulates successfully, even when it fails re-encryption,
    // because it then gives the implicit-rejection key instead of an error. So every case that
    // reaches this point must be valid, and K is the expected key either way.
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(test.result, testvec::Result::kValid);
    EXPECT_EQ(to_hex(ss), test.str("K"));
  });
}

TEST(MlKemWycheproof, SemiExpandedDecapsulation) {
  auto file = testvec::load_wycheproof("mlkem_768_semi_expanded_decaps_test.json");
  testvec::for_each_wycheproof_case(file, [](const auto& group, const auto& test) {
    const KemAlgorithm* alg = alg_for(group.str("parameterSet"));
    const Bytes dk = test.hex("dk"), c = test.hex("c");
    int ok = 0;
    Bytes ss;
    // Wrong-sized inputs leave ok at 0 and ss empty. Well-sized invalid keys are expected to be
    // refused by decaps itself.
    if (dk.size() == alg->secret_key_len && c.size() == alg->ciphertext_len) {
      ss = decaps(alg, dk, c, &ok);
    }
    if (test.result == testvec::Result::kValid) {
      ASSERT_EQ(ok, 1);
      EXPECT_EQ(to_hex(ss), test.str("K"));
    } else {
      EXPECT_EQ(ok, 0);
    }
  });
}

// Decapsulation cases whose re-encrypted ciphertext agrees with the given one up to a zero byte:
// the answer is the implicit-rejection key.
TEST(MlKemVectors, StrcmpCasesTakeTheRejectionPath) {
  for (const char* set : {"ML-KEM-512", "ML-KEM-768", "ML-KEM-1024"}) {
    SCOPED_TRACE(set);
    const KemAlgorithm* alg = alg_for(set);
    auto records = testvec::read_key_value_file(std::string("mlkem/strcmp/") + set + ".txt");
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) {
      int ok = 0;
      Bytes ss = decaps(alg, from_hex(r.at("dk")), from_hex(r.at("c")), &ok);
      ASSERT_EQ(ok, 1);
      EXPECT_EQ(to_hex(ss), r.at("K"));
    }
  }
}

TEST(MlKemVectors, ModulusCasesAreRefusedByEncapsulation) {
  for (const char* set : {"ML-KEM-512", "ML-KEM-768", "ML-KEM-1024"}) {
    SCOPED_TRACE(set);
    const KemAlgorithm* alg = alg_for(set);
    auto lines = testvec::read_gzip_lines(std::string("mlkem/modulus/") + set + ".txt.gz");
    ASSERT_FALSE(lines.empty());
    // Both output buffers are filled with 0xAA once and reused for every key, so a byte written by
    // any refused call would show in the checks below.
    Bytes ct(alg->ciphertext_len, 0xAA), ss(32, 0xAA);
    const Bytes m(32, 0x42);
    for (const auto& line : lines) {
      const Bytes ek = from_hex(line);
      ASSERT_EQ(ek.size(), alg->public_key_len);
      std::size_t ct_len = ct.size(), ss_len = ss.size();
      ASSERT_EQ(alg->method->encaps_deterministic(ct.data(), &ct_len, ss.data(), &ss_len, ek.data(),
                                                  m.data()),
                0);
      ASSERT_EQ(alg->method->encaps(ct.data(), &ct_len, ss.data(), &ss_len, ek.data()), 0);
      // Nothing written, lengths unchanged.
      ASSERT_EQ(ct_len, ct.size());
      ASSERT_EQ(ct, Bytes(alg->ciphertext_len, 0xAA));
      ASSERT_EQ(ss, Bytes(32, 0xAA));
    }
  }
}

// Runs each test below once per parameter set, with the method table as the parameter.
class MlKemSets : public ::testing::TestWithParam<const KemAlgorithm*> {};

TEST_P(MlKemSets, RoundTripAndImplicitRejection) {
  const KemAlgorithm* alg = GetParam();
  KeyPair kp = keygen(alg, seed_of(1));
  Bytes ct(alg->ciphertext_len), ss(32);
  std::size_t ct_len = ct.size() + 5, ss_len = 40;  // larger capacities are reset to the sizes
  ASSERT_EQ(alg->method->encaps(ct.data(), &ct_len, ss.data(), &ss_len, kp.pk.data()), 1);
  EXPECT_EQ(ct_len, alg->ciphertext_len);
  EXPECT_EQ(ss_len, 32u);
  int ok = 0;
  EXPECT_EQ(decaps(alg, kp.sk, ct, &ok), ss);
  EXPECT_EQ(ok, 1);

  // Any changed byte gives J(z ‖ c') = SHAKE256(z ‖ c', 32), stable across calls.
  const Bytes z(kp.sk.end() - 32, kp.sk.end());
  // Flips the low bit of the first, middle and last ciphertext byte. Decapsulation must return 1
  // and give SHAKE256(z ‖ bad, 32) twice in a row.
  for (std::size_t pos : {std::size_t{0}, ct.size() / 2, ct.size() - 1}) {
    Bytes bad = ct;
    bad[pos] ^= 0x01;
    Bytes zc = z;
    zc.insert(zc.end(), bad.begin(), bad.end());
    Bytes expect(32);
    shake256_oneshot(zc.data(), zc.size(), expect.data(), 32);
    EXPECT_EQ(decaps(alg, kp.sk, bad, &ok), expect) << pos;
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(decaps(alg, kp.sk, bad, &ok), expect) << pos;
  }

  // A ciphertext for another key pair decapsulates to this key's rejection value.
  KeyPair other = keygen(alg, seed_of(2));
  Bytes zc = z;
  zc.insert(zc.end(), ct.begin(), ct.end());
  Bytes expect(32);
  shake256_oneshot(zc.data(), zc.size(), expect.data(), 32);
  Bytes other_sk = other.sk;
  // Gives the other key pair this z. ct was made for kp, so it fails re-encryption under the other
  // key and must give SHAKE256(z ‖ ct, 32).
  std::memcpy(other_sk.data() + other_sk.size() - 32, z.data(), 32);
  EXPECT_EQ(decaps(alg, other_sk, ct, &ok), expect);
}

TEST_P(MlKemSets, DeterminismAndSeedLayout) {
  const KemAlgorithm* alg = GetParam();
  const Bytes seed = seed_of(3);
  KeyPair a = keygen(alg, seed), b = keygen(alg, seed);
  EXPECT_EQ(a.pk, b.pk);
  EXPECT_EQ(a.sk, b.sk);
  EXPECT_TRUE(std::equal(seed.begin() + 32, seed.end(), a.sk.end() - 32));
  // A different z changes only the last 32 bytes of the secret key.
  Bytes seed2 = seed;
  // Byte 40 lies in the seed's second half, which is z.
  seed2[40] ^= 0xFF;
  KeyPair c = keygen(alg, seed2);
  EXPECT_EQ(c.pk, a.pk);
  EXPECT_TRUE(std::equal(a.sk.begin(), a.sk.end() - 32, c.sk.begin()));
  EXPECT_NE(c.sk, a.sk);

  const Bytes m(32, 7);
  Bytes ct1(alg->ciphertext_len), ct2(alg->ciphertext_len), ss1(32), ss2(32);
  std::size_t l1 = ct1.size(), s1 = 32, l2 = ct2.size(), s2 = 32;
  ASSERT_EQ(
      alg->method->encaps_deterministic(ct1.data(), &l1, ss1.data(), &s1, a.pk.data(), m.data()),
      1);
  ASSERT_EQ(
      alg->method->encaps_deterministic(ct2.data(), &l2, ss2.data(), &s2, a.pk.data(), m.data()),
      1);
  EXPECT_EQ(ct1, ct2);
  EXPECT_EQ(ss1, ss2);
  // Without m as input, the randomised call is expected to give a different ciphertext.
  ASSERT_EQ(alg->method->encaps(ct2.data(), &l2, ss2.data(), &s2, a.pk.data()), 1);
  EXPECT_NE(ct1, ct2);
}

TEST_P(MlKemSets, KeyChecksAndArgumentRules) {
  const KemAlgorithm* alg = GetParam();
  KeyPair kp = keygen(alg, seed_of(4));
  // Recovers the rank: (1184 - 32) / 384 = 3 for ML-KEM-768, 2 for 512 and 4 for 1024. The secret
  // key holds ŝ in [0, 384k), the public key in [384k, 768k + 32), its hash H in the next 32 bytes
  // and z in the last 32.
  const std::size_t k = (alg->public_key_len - 32) / 384;
  Bytes ct(alg->ciphertext_len), ss(32);
  const Bytes m(32, 9);
  auto encaps_with = [&](const Bytes& pk, std::size_t ct_cap, std::size_t ss_cap) {
    std::size_t ct_len = ct_cap, ss_len = ss_cap;
    return alg->method->encaps_deterministic(ct.data(), &ct_len, ss.data(), &ss_len, pk.data(),
                                             m.data());
  };
  // Capacities: exact accepted, one short refused.
  EXPECT_EQ(encaps_with(kp.pk, alg->ciphertext_len, 32), 1);
  EXPECT_EQ(encaps_with(kp.pk, alg->ciphertext_len - 1, 32), 0);
  EXPECT_EQ(encaps_with(kp.pk, alg->ciphertext_len, 31), 0);
  std::size_t ct_len = ct.size(), ss_len = 32;
  EXPECT_EQ(alg->method->encaps_deterministic(nullptr, &ct_len, ss.data(), &ss_len, kp.pk.data(),
                                              m.data()),
            0);

  // Modulus check: a first coefficient of 4095 (or 3329) fails, 3328 passes, ρ is free.
  Bytes pk = kp.pk;
  // Coefficients are packed as 12-bit little-endian values, so the first one is pk[0] plus 256
  // times the low nibble of pk[1]: 0xFF and 0x0F give 4095.
  pk[0] = 0xFF;
  pk[1] = static_cast<std::uint8_t>(pk[1] | 0x0F);
  EXPECT_EQ(encaps_with(pk, ct.size(), 32), 0);
  pk[0] = 0x01;
  // pk[0] = 0x01 with low nibble 0xD gives 0xD01 = 3329. The high nibble belongs to the second
  // coefficient and is kept.
  pk[1] = static_cast<std::uint8_t>((pk[1] & 0xF0) | 0x0D);  // 3329
  EXPECT_EQ(encaps_with(pk, ct.size(), 32), 0);
  pk[0] = 0x00;  // 3328
  EXPECT_EQ(encaps_with(pk, ct.size(), 32), 1);
  pk = kp.pk;
  // The last 32 public-key bytes are ρ, which the check leaves unconstrained.
  pk[pk.size() - 1] ^= 0xFF;
  EXPECT_EQ(encaps_with(pk, ct.size(), 32), 1);

  // Hash check: a flip in the embedded public key or in H fails; in ŝ or z it passes.
  ASSERT_EQ(encaps_with(kp.pk, ct.size(), 32), 1);
  int ok = 0;
  // 384k + 5 falls in the embedded public key and 768k + 40 in H. decaps must return 0 and leave
  // the 0xAA output untouched.
  for (std::size_t pos : {384 * k + 5, 768 * k + 40}) {
    Bytes sk = kp.sk;
    sk[pos] ^= 0x01;
    Bytes out(32, 0xAA);
    std::size_t out_len = 32;
    EXPECT_EQ(alg->method->decaps(out.data(), &out_len, ct.data(), sk.data()), 0) << pos;
    EXPECT_EQ(out, Bytes(32, 0xAA));
  }
  // Byte 3 lies in ŝ and 768k + 70 in z, and neither is covered by the hash check.
  for (std::size_t pos : {std::size_t{3}, 768 * k + 70}) {
    Bytes sk = kp.sk;
    sk[pos] ^= 0x01;
    decaps(alg, sk, ct, &ok);
    EXPECT_EQ(ok, 1) << pos;
  }
  std::size_t short_len = 31;
  EXPECT_EQ(alg->method->decaps(ss.data(), &short_len, ct.data(), kp.sk.data()), 0);
  // This internal check returns 0 for a valid ML-KEM-512 key, unlike the method table, which
  // returns 1 on success.
  EXPECT_EQ(mlkem::check_public_key<2>(keygen(mlkem512(), seed_of(5)).pk.data()), 0);
}

// Names each instance by the set's id, for example 988.
INSTANTIATE_TEST_SUITE_P(AllSets, MlKemSets, ::testing::Values(mlkem512(), mlkem768(), mlkem1024()),
                         [](const auto& info) { return std::to_string(info.param->id); });

TEST(MlKemKeygen, RankEntersTheSeedHash) {
  const Bytes seed = seed_of(6);
  KeyPair a = keygen(mlkem512(), seed), b = keygen(mlkem768(), seed);
  // Different leading bytes from the same seed hold only if key generation hashes the rank
  // together with the seed.
  EXPECT_FALSE(std::equal(a.pk.begin(), a.pk.begin() + 64, b.pk.begin()));
}

}  // namespace
}  // namespace crypto
