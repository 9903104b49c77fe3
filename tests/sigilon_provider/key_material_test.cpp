#include "sigilon_provider/key_material.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "sdk/forgel-types/base64.h"

namespace keystead::sigilon {
namespace {

// Encrypted keys made by the emulator's own PBES2 writer (an independent implementation).
constexpr const char* kGenerator = R"PY(
import base64, json, sys
sys.path.insert(0, sys.argv[1])
import emu_certs
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization
key = ec.generate_private_key(ec.SECP256R1())
der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                        serialization.NoEncryption())
pw = b"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY="
cases = {
  "pbkdf2-default-sha1": {"prf": "sha1"},
  "pbkdf2-explicit-sha1": {"prf": "sha1", "explicit_prf": True},
  "pbkdf2-sha224": {"prf": "sha224", "cipher": "aes-128-cbc"},
  "pbkdf2-sha256": {"prf": "sha256", "cipher": "aes-192-cbc"},
  "pbkdf2-sha384": {"prf": "sha384"},
  "pbkdf2-sha512-keylen": {"prf": "sha512", "key_length_param": True},
  "scrypt-2^14": {"kdf": "scrypt", "cipher": "aes-256-cbc"},
  "scrypt-2^15-r8": {"kdf": "scrypt", "scrypt_n": 32768, "scrypt_r": 8, "key_length_param": True},
  "scrypt-work-limit": {"kdf": "scrypt", "scrypt_n": 32768, "scrypt_r": 8, "scrypt_p": 4},
  "pbkdf2-work-limit": {"prf": "sha1", "iterations": 1000000, "cipher": "aes-256-cbc"},
  "refuse-scrypt-work": {"kdf": "scrypt", "scrypt_n": 32768, "scrypt_r": 8, "scrypt_p": 5,
                         "skip_derivation": True},
  "refuse-scrypt-wide-p": {"kdf": "scrypt", "scrypt_n": 32768, "scrypt_r": 1, "scrypt_p": 33,
                           "skip_derivation": True},
  "refuse-pbkdf2-work": {"prf": "sha1", "iterations": 1000001, "cipher": "aes-256-cbc",
                         "skip_derivation": True},
  "refuse-pbkdf2-iterations": {"prf": "sha256", "iterations": 2000001,
                               "cipher": "aes-128-cbc", "skip_derivation": True},
  "refuse-pbes1": {"kdf": "pbes1"},
  "refuse-3des": {"cipher": "des-ede3-cbc"},
}
out = {"der": base64.b64encode(der).decode(), "password": pw.decode(), "cases": {}}
for name, opts in cases.items():
    out["cases"][name] = emu_certs.encrypt_pkcs8(der, pw, opts)
out["plain"] = emu_certs.pem("PRIVATE KEY", der)
print(json.dumps(out))
)PY";

nlohmann::json generate() {
  const std::string dir = std::string(KEYSTEAD_SOURCE_DIR) + "/tests/emulator";
  const std::string script = "/tmp/keystead_pbes2_gen.py";
  FILE* f = std::fopen(script.c_str(), "w");
  std::fputs(kGenerator, f);
  std::fclose(f);
  std::string cmd = "/usr/bin/python3 " + script + " " + dir;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  ::pclose(p);
  return nlohmann::json::parse(text);
}

const nlohmann::json& fixtures() {
  static const nlohmann::json j = generate();
  return j;
}

std::vector<std::uint8_t> der() {
  return *forgel::base64::decode(fixtures()["der"].get<std::string>());
}

TEST(KeyDecryption, AcceptedSchemesGiveThePrivateKeyInfo) {
  const auto& j = fixtures();
  const std::string pw = j["password"];
  for (const char* name :
       {"pbkdf2-default-sha1", "pbkdf2-explicit-sha1", "pbkdf2-sha224", "pbkdf2-sha256",
        "pbkdf2-sha384", "pbkdf2-sha512-keylen", "scrypt-2^14", "scrypt-2^15-r8",
        // At the work limits: N*r*p = 2^20; 1,000,000 iterations of two SHA-1 blocks.
        "scrypt-work-limit", "pbkdf2-work-limit"}) {
    auto got = decrypt_private_key_pem(j["cases"][name].get<std::string>(), pw);
    ASSERT_TRUE(got) << name << ": " << got.error().text();
    EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), der()) << name;
  }
}

TEST(KeyDecryption, Refusals) {
  const auto& j = fixtures();
  const std::string pw = j["password"];
  auto pbes1 = decrypt_private_key_pem(j["cases"]["refuse-pbes1"].get<std::string>(), pw);
  ASSERT_FALSE(pbes1);
  EXPECT_EQ(pbes1.error().kind(), KeyMaterialError::Kind::Unsupported);
  EXPECT_FALSE(decrypt_private_key_pem(j["cases"]["refuse-3des"].get<std::string>(), pw));
  EXPECT_FALSE(decrypt_private_key_pem(j["plain"].get<std::string>(), pw));
  auto wrong = decrypt_private_key_pem(j["cases"]["pbkdf2-sha256"].get<std::string>(),
                                       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_FALSE(wrong);
  EXPECT_FALSE(decrypt_private_key_pem("no pem here", pw));
  // The key brings its own derivation parameters: work past N*r*p = 2^20 or past 2,000,000
  // PBKDF2 iterations times output blocks is refused as invalid before anything is derived.
  struct Case {
    const char* name;
    const char* refusal;
  };
  for (const Case& c : {Case{"refuse-scrypt-work", "invalid scrypt parameters"},
                        Case{"refuse-scrypt-wide-p", "invalid scrypt parameters"},
                        Case{"refuse-pbkdf2-work", "invalid PBKDF2 parameters"},
                        Case{"refuse-pbkdf2-iterations", "invalid PBKDF2 parameters"}}) {
    auto got = decrypt_private_key_pem(j["cases"][c.name].get<std::string>(), pw);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().text().starts_with(c.refusal)) << c.name << ": " << got.error().text();
  }
}

TEST(KeyDecryption, MaterialIsCrLfPemAndDeterministic) {
  const auto& j = fixtures();
  const std::string pw = j["password"];
  auto make = [&](bool cert, bool chain, bool key) {
    ExportedCertificate e;
    if (cert) e.certificate = "CERT \n";
    if (chain) e.certificate_chain = "CHAIN\r\n";
    if (key) e.private_key = SecretString(j["cases"]["scrypt-2^14"].get<std::string>());
    return certificate_material_from_export(std::move(e), pw);
  };
  auto a = make(true, true, true);
  ASSERT_TRUE(a) << a.error().text();
  auto b = make(true, true, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->private_key.view(), b->private_key.view());
  EXPECT_EQ(a->certificate, "CERT \n");
  EXPECT_EQ(a->certificate_chain, "CHAIN\r\n");
  const std::string_view pem = a->private_key.view();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
  EXPECT_TRUE(pem.ends_with("\r\n-----END PRIVATE KEY-----\r\n"));
  EXPECT_EQ(pem.find("\n", 0), pem.find("\r\n") + 1);
  // Every body line but the last has 64 characters.
  std::size_t pos = pem.find("\r\n") + 2;
  std::vector<std::size_t> lengths;
  while (pem.compare(pos, 5, "-----") != 0) {
    auto end = pem.find("\r\n", pos);
    lengths.push_back(end - pos);
    pos = end + 2;
  }
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 64u);

  EXPECT_EQ(make(false, false, false).error().text(), "missing private key field");
  EXPECT_EQ(make(false, true, true).error().text(), "missing certificate field");
  EXPECT_EQ(make(true, false, true).error().text(), "missing certificate chain field");
  ExportedCertificate plain;
  plain.private_key = SecretString(j["plain"].get<std::string>());
  auto undecrypted = certificate_material_from_export(std::move(plain), pw);
  EXPECT_TRUE(undecrypted.error().text().starts_with("failed to decrypt private key: "));
  EXPECT_EQ(undecrypted.error().kind(), KeyMaterialError::Kind::Decryption);
  ASSERT_NE(undecrypted.error().source(), nullptr);
}

TEST(KeyDecryption, Passphrase) {
  auto a = generate_export_passphrase();
  auto b = generate_export_passphrase();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->view().size(), 44u);
  EXPECT_EQ(a->view().back(), '=');
  EXPECT_NE(a->view()[42], '=');
  EXPECT_NE(a->view(), b->view());
}

TEST(CertificateBlocks, Decoding) {
  const std::string pem =
      "junk-----BEGIN CERTIFICATE-----\r\nAAEC\r\nAw==\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nAAEC\n"
      // Unicode white space in the body (no-break space, line separator, ideographic space).
      "-----BEGIN CERTIFICATE-----\nAA\u00a0EC\u2028Aw\u3000==\n-----END CERTIFICATE-----\n";
  auto ders = certificate_ders_from_pem(pem);
  ASSERT_EQ(ders.size(), 4u);
  ASSERT_TRUE(ders[0]);
  EXPECT_EQ(*ders[0], (std::vector<std::uint8_t>{0, 1, 2, 3}));
  EXPECT_FALSE(ders[1]);
  EXPECT_FALSE(ders[2]);
  ASSERT_TRUE(ders[3]);
  EXPECT_EQ(*ders[3], (std::vector<std::uint8_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace keystead::sigilon
