/*
 * Tests the password-based KDFs and an AES-CBC decrypt wrapper. PBKDF2 is checked against
 * HMAC-SHA1 known answers, a Wycheproof SHA-256 file and a zero-iteration refusal. scrypt is
 * checked against known answers and against bad parameters and a memory cap, with every refusal
 * required to zero the output. Differential tests feed seeded random inputs through the api
 * wrappers and through OpenSSL's libcrypto and require byte-identical results; a final test
 * decrypts OpenSSL-made AES-CBC ciphertext for each key size, both in place and not.
 */
#include "crypto/kdf/kdf.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/api/symmetric.h"
#include "crypto/core/err.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using testvec::from_hex;
using testvec::to_hex;

// Reinterprets a string's bytes; lengths are always passed separately via size(), so embedded NULs
// are kept.
const std::uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

struct Pbkdf2Case {
  std::string password, salt;
  std::uint64_t iterations;
  std::size_t length;
  const char* expected;
};

// RFC 6070 (HMAC-SHA1), the slow 2^24-iteration case left out.
TEST(Pbkdf2, Sha1KnownAnswers) {
  // The last case contains zero bytes, built with explicit lengths so the strings are not cut at
  // the NUL.
  const Pbkdf2Case cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(c.length);
    ASSERT_EQ(pbkdf2_hmac(md_sha1(), bytes(c.password), c.password.size(), bytes(c.salt),
                          c.salt.size(), c.iterations, out.data(), out.size()),
              1);
    EXPECT_EQ(to_hex(out), c.expected) << c.password << " / " << c.iterations;
  }
}

// Wycheproof's HMAC-SHA256 file, which carries RFC 7914's two PBKDF2 vectors.
TEST(Pbkdf2, Sha256Wycheproof) {
  const auto file = testvec::load_wycheproof("pbkdf2_hmacsha256_test.json");
  testvec::for_each_wycheproof_case(file, [&](const auto&, const auto& t) {
    const auto password = t.hex("password"), salt = t.hex("salt");
    // dkLen gives the expected output length in bytes.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(t.integer("dkLen")));
    const int ok = pbkdf2_hmac(md_sha256(), password.data(), password.size(), salt.data(),
                               salt.size(), static_cast<std::uint64_t>(t.integer("iterationCount")),
                               out.data(), out.size());
    // Only valid cases are checked; the others are run only so that they can fail quietly.
    if (t.result == testvec::Result::kValid) {
      ASSERT_EQ(ok, 1);
      EXPECT_EQ(to_hex(out), t.str("dk"));
    }
  });
  error_queue_clear();
}

TEST(Pbkdf2, RefusesZeroIterationsAndZeroesOutput) {
  std::vector<std::uint8_t> out(32, 0xAA);
  EXPECT_EQ(pbkdf2_hmac(md_sha256(), bytes("pw"), 2, bytes("salt"), 4, 0, out.data(), out.size()),
            0);
  EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0));
  error_queue_clear();
}

// RFC 7914 section 12, the 1 GiB case left out.
TEST(Scrypt, KnownAnswers) {
  struct Case {
    std::string password, salt;
    std::uint64_t n, r, p;
    const char* expected;
  };
  const Case cases[] = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0f"
       "c81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d"
       "9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d497052"
       "42a9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(64);
    // Each case passes 0 as the memory cap, including the N = 16384, r = 8 case, which exceeds the
    // 16 MiB cap refused in the next test.
    ASSERT_EQ(scrypt_derive(bytes(c.password), c.password.size(), bytes(c.salt), c.salt.size(), c.n,
                            c.r, c.p, 0, out.data(), out.size()),
              1);
    EXPECT_EQ(to_hex(out), c.expected) << c.password;
  }
}

TEST(Scrypt, RefusesBadParametersAndMemoryOverCap) {
  struct Case {
    std::uint64_t n, r, p, max_memory;
  };
  // The last case needs 128 * 8 * (16384 + 1 + 2) = 16,780,288 bytes, 3072 more than the
  // 16,777,216-byte cap. The other bounds are exact: 2^16 equals 2^(16*1), and r p = 2^30.
  const Case cases[] = {
      {0, 1, 1, 0},                        // N below 2
      {1, 1, 1, 0},                        // N below 2
      {24, 1, 1, 0},                       // N not a power of two
      {1u << 16, 1, 1, 0},                 // N not below 2^(16 r)
      {16, 0, 1, 0},                       // r zero
      {16, 1, 0, 0},                       // p zero
      {16, 1u << 15, 1u << 15, 0},         // r p not below 2^30
      {1u << 14, 8, 1, 16 * 1024 * 1024},  // 128 r (N + p + 2) just over the cap
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(32, 0xAA);
    EXPECT_EQ(scrypt_derive(bytes("pw"), 2, bytes("salt"), 4, c.n, c.r, c.p, c.max_memory,
                            out.data(), out.size()),
              0)
        << c.n << " " << c.r << " " << c.p;
    EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0));
  }
  error_queue_clear();
  // The same N and r with the cap raised by the missing bytes.
  std::vector<std::uint8_t> out(32);
  // Here the cap is 128 * 8 * 16387 = 16,780,288, exactly the requirement, so a cap equal to the
  // needed memory is accepted.
  EXPECT_EQ(scrypt_derive(bytes("pw"), 2, bytes("salt"), 4, 1u << 14, 8, 1,
                          128ull * 8 * ((1u << 14) + 3), out.data(), out.size()),
            1);
}

// The same inputs through OpenSSL's libcrypto and through ours, over every supported digest.
TEST(KdfDifferential, AgreesWithOpenSsl) {
  // Fixed seeds make each run draw the same inputs.
  std::mt19937_64 rng(40);
  auto random_bytes = [&](std::size_t max) {
    // Lengths range from 0 to max, so empty passwords and salts are among the inputs.
    std::vector<std::uint8_t> v(rng() % (max + 1));
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  };
  struct Pair {
    api::DigestAlg ours;
    const EVP_MD* (*theirs)();
  };
  const Pair digests[] = {{api::DigestAlg::kSha1, EVP_sha1},
                          {api::DigestAlg::kSha224, EVP_sha224},
                          {api::DigestAlg::kSha256, EVP_sha256},
                          {api::DigestAlg::kSha384, EVP_sha384},
                          {api::DigestAlg::kSha512, EVP_sha512}};
  for (int round = 0; round < 20; ++round) {
    for (const auto& d : digests) {
      const auto password = random_bytes(150), salt = random_bytes(40);
      // Iterations range from 1 to 300 and output lengths from 1 to 200 bytes.
      const int iterations = 1 + static_cast<int>(rng() % 300);
      const std::size_t len = 1 + rng() % 200;
      std::vector<std::uint8_t> ours(len), theirs(len);
      ASSERT_TRUE(api::pbkdf2(d.ours, password, salt, iterations, ours));
      ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                                  static_cast<int>(password.size()), salt.data(),
                                  static_cast<int>(salt.size()), iterations, d.theirs(),
                                  static_cast<int>(len), theirs.data()),
                1);
      EXPECT_EQ(to_hex(ours), to_hex(theirs)) << api::digest_alg_name(d.ours) << " " << iterations;
    }
    const auto password = random_bytes(64), salt = random_bytes(32);
    // N = 2 << k for k from 0 to 9, so N is always a power of two between 2 and 1024, well below
    // 2^(16 r); r ranges from 1 to 4 and p from 1 to 3.
    const std::uint64_t n = std::uint64_t{2} << (rng() % 10), r = 1 + rng() % 4, p = 1 + rng() % 3;
    const std::size_t len = 1 + rng() % 100;
    std::vector<std::uint8_t> ours(len), theirs(len);
    ASSERT_TRUE(api::scrypt(password, salt, n, r, p, 0, ours));
    ASSERT_EQ(EVP_PBE_scrypt(reinterpret_cast<const char*>(password.data()), password.size(),
                             salt.data(), salt.size(), n, r, p, 0, theirs.data(), len),
              1);
    EXPECT_EQ(to_hex(ours), to_hex(theirs)) << n << " " << r << " " << p;
  }
}

// AES-CBC through the interface against OpenSSL with each key size, in place and not.
TEST(KdfDifferential, AesCbcDecryptAgreesWithOpenSsl) {
  std::mt19937_64 rng(7);
  const EVP_CIPHER* ciphers[] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
  for (const auto* cipher : ciphers) {
    // Key lengths come from the cipher: 16, 24 or 32 bytes.
    std::vector<std::uint8_t> key(static_cast<std::size_t>(EVP_CIPHER_key_length(cipher)));
    std::array<std::uint8_t, 16> iv{};
    // Plaintext is 1 to 20 whole blocks, because padding is switched off below.
    std::vector<std::uint8_t> plain(16 * (1 + rng() % 20));
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : iv) b = static_cast<std::uint8_t>(rng());
    for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> sealed(plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()), 1);
    // With padding off and whole blocks, EncryptUpdate emits the full ciphertext at plaintext
    // length, so no final call is made.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(
        EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    std::vector<std::uint8_t> opened(sealed.size());
    ASSERT_TRUE(api::aes_cbc_decrypt(key, iv, sealed, opened));
    EXPECT_EQ(opened, plain);
    // Decrypting in place passes the same vector as both input and output.
    ASSERT_TRUE(api::aes_cbc_decrypt(key, iv, sealed, sealed));
    EXPECT_EQ(sealed, plain);
  }
  std::vector<std::uint8_t> odd(17), out(17);
  // A 17-byte input is not a whole number of blocks and is refused.
  EXPECT_FALSE(api::aes_cbc_decrypt(std::vector<std::uint8_t>(16), std::array<std::uint8_t, 16>{},
                                    odd, out));
  std::vector<std::uint8_t> block(16), block_out(16);
  // A 20-byte key is not an AES key size and is refused.
  EXPECT_FALSE(api::aes_cbc_decrypt(std::vector<std::uint8_t>(20), std::array<std::uint8_t, 16>{},
                                    block, block_out));
}

}  // namespace
}  // namespace crypto
