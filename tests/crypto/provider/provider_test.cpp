/*
 * Checks a provider loaded into one OpenSSL library context against OpenSSL's default provider in
 * a second context, comparing byte for byte the outputs of digests, HMAC, key derivations, AEAD
 * and CBC ciphers, key agreement and signatures. It then runs TLS handshakes whose client uses the
 * provider: in process over BIO pairs against servers on the stock context or on the provider's
 * own context, and over loopback against an `openssl s_server` child process. Both contexts are
 * created once per suite and shared by every test. Before and after each operation the tests read
 * the provider's counters from crypto::provider_stats, and the rise in those counters shows the
 * work ran on the provider rather than elsewhere.
 */
#include "crypto/provider/provider.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Drains the whole error queue into text, one line per error. Calling it therefore also empties
// the queue.
std::string ossl_errors() {
  std::string s;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof(buf));
    s += buf;
    s += '\n';
  }
  return s;
}

// Byte i is (seed * 31 + i * 7) mod 256. For seed 1 that gives 31, 38, 45 and so on, different for
// each seed and fixed across runs.
Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 31 + i * 7);
  return b;
}

// One library context on our provider (preferred by property query, with OpenSSL's base provider
// for decoding and encoding only, never its default one) and one on OpenSSL's default provider
// alone, for comparing results.
class ProviderTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The property query makes fetches in ours_ prefer the provider,
  // while theirs_ loads only the stock default provider.
  static void SetUpTestSuite() {
    ours_ = OSSL_LIB_CTX_new();
    ASSERT_NE(ours_, nullptr);
    ASSERT_EQ(crypto::provider_load_into(ours_, &loaded_), 1) << ossl_errors();
    ASSERT_EQ(EVP_set_default_properties(ours_, crypto::kProviderPreferQuery), 1);
    theirs_ = OSSL_LIB_CTX_new();
    stock_ = OSSL_PROVIDER_load(theirs_, "default");
    ASSERT_NE(stock_, nullptr);
  }
  // Providers are unloaded before the contexts they were loaded into are freed.
  static void TearDownTestSuite() {
    crypto::provider_unload(loaded_);
    OSSL_LIB_CTX_free(ours_);
    OSSL_PROVIDER_unload(stock_);
    OSSL_LIB_CTX_free(theirs_);
  }
  static OSSL_LIB_CTX* ours_;
  static OSSL_LIB_CTX* theirs_;
  static crypto::LoadedProviders loaded_;
  static OSSL_PROVIDER* stock_;
};
OSSL_LIB_CTX* ProviderTest::ours_ = nullptr;
OSSL_LIB_CTX* ProviderTest::theirs_ = nullptr;
crypto::LoadedProviders ProviderTest::loaded_;
OSSL_PROVIDER* ProviderTest::stock_ = nullptr;

// Identifies the provider by the name it registers, so a null provider or any other provider
// counts as not ours.
bool from_keystead(const OSSL_PROVIDER* p) {
  return p != nullptr && std::strcmp(OSSL_PROVIDER_get0_name(p), "keystead") == 0;
}

// Fetches the digest, records whether the provider supplied it, and hashes in two halves with a
// copy in between. For 1000 bytes that is 500 before the copy and 500 after; for 13 it would be 6
// and 7. Only the copy is finalised, so copying must carry the partial state. Any failing step
// returns an empty vector.
Bytes digest(OSSL_LIB_CTX* ctx, const char* name, const Bytes& in, bool* ours = nullptr) {
  EVP_MD* md = EVP_MD_fetch(ctx, name, nullptr);
  if (md == nullptr) return {};
  if (ours != nullptr) *ours = from_keystead(EVP_MD_get0_provider(md));
  // Split update plus a copied context, as the TLS handshake hash does.
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_MD_CTX* c2 = EVP_MD_CTX_new();
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  bool ok = EVP_DigestInit_ex2(c, md, nullptr) && EVP_DigestUpdate(c, in.data(), in.size() / 2) &&
            EVP_MD_CTX_copy_ex(c2, c) &&
            EVP_DigestUpdate(c2, in.data() + in.size() / 2, in.size() - in.size() / 2) &&
            EVP_DigestFinal_ex(c2, out.data(), &n);
  EVP_MD_CTX_free(c);
  EVP_MD_CTX_free(c2);
  EVP_MD_free(md);
  if (!ok) return {};
  out.resize(n);
  return out;
}

TEST_F(ProviderTest, DigestsAndHmacMatchOpenSsl) {
  const Bytes msg = pattern(1000, 1);
  const Bytes key = pattern(100, 2);  // longer than the SHA-256 block: hashed first
  for (const char* name : {"SHA256", "SHA2-384", "SHA-512", "SHA1", "SHA2-224"}) {
    SCOPED_TRACE(name);
    bool ours = false;
    Bytes a = digest(ours_, name, msg, &ours);
    EXPECT_TRUE(ours);
    ASSERT_FALSE(a.empty()) << ossl_errors();
    EXPECT_EQ(a, digest(theirs_, name, msg));

    unsigned char m1[EVP_MAX_MD_SIZE], m2[EVP_MAX_MD_SIZE];
    size_t l1 = 0, l2 = 0;
    // HMAC is requested by name with the digest name as its sub-algorithm, once in each context,
    // and the two tags must match.
    ASSERT_NE(EVP_Q_mac(ours_, "HMAC", nullptr, name, nullptr, key.data(), key.size(), msg.data(),
                        msg.size(), m1, sizeof(m1), &l1),
              nullptr)
        << ossl_errors();
    ASSERT_NE(EVP_Q_mac(theirs_, "HMAC", nullptr, name, nullptr, key.data(), key.size(), msg.data(),
                        msg.size(), m2, sizeof(m2), &l2),
              nullptr);
    EXPECT_EQ(Bytes(m1, m1 + l1), Bytes(m2, m2 + l2));
  }
}

// params is taken by value, so the end marker goes onto a copy and the caller's vector can be
// reused unchanged for the comparison call. A failed fetch or derive gives an empty result.
Bytes kdf(OSSL_LIB_CTX* ctx, const char* alg, std::vector<OSSL_PARAM> params, size_t outlen,
          bool* ours = nullptr) {
  params.push_back(OSSL_PARAM_construct_end());
  EVP_KDF* k = EVP_KDF_fetch(ctx, alg, nullptr);
  if (k == nullptr) return {};
  if (ours != nullptr) *ours = from_keystead(EVP_KDF_get0_provider(k));
  EVP_KDF_CTX* c = EVP_KDF_CTX_new(k);
  Bytes out(outlen);
  bool ok = EVP_KDF_derive(c, out.data(), out.size(), params.data()) == 1;
  EVP_KDF_CTX_free(c);
  EVP_KDF_free(k);
  return ok ? out : Bytes{};
}

// OSSL_PARAM takes a non-const pointer without copying the bytes, so the vector must outlive the
// derive call; the test's locals do.
OSSL_PARAM oct(const char* name, const Bytes& b) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(b.data()), b.size());
}
// A size of 0 lets OpenSSL take the length from the string itself.
OSSL_PARAM str(const char* name, const char* v) {
  return OSSL_PARAM_construct_utf8_string(name, const_cast<char*>(v), 0);
}

TEST_F(ProviderTest, KeyDerivationsMatchOpenSsl) {
  const Bytes secret = pattern(48, 3), salt = pattern(32, 4), info = pattern(20, 5);
  const Bytes seed1 = pattern(13, 6), seed2 = pattern(64, 7);
  const Bytes prefix{'t', 'l', 's', '1', '3', ' '}, label{'d', 'e', 'r', 'i', 'v', 'e', 'd'};
  // OSSL_PARAM_construct_int keeps a pointer to the integer, so the mode values are static to
  // outlive the case table.
  static int extract_only = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  static int expand_only = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  struct Case {
    const char* what;
    const char* alg;
    std::vector<OSSL_PARAM> params;
    size_t outlen;
  };
  // A parameter given twice, such as info or seed, must be combined the same way by both
  // providers, since each output is compared with the stock result.
  const std::vector<Case> cases = {
      {"hkdf",
       "HKDF",
       {str("digest", "SHA256"), oct("key", secret), oct("salt", salt), oct("info", info)},
       70},
      {"hkdf expand, info in two parts",
       "HKDF",
       {str("digest", "SHA384"), str("mode", "EXPAND_ONLY"), oct("key", secret), oct("info", info),
        oct("info", seed1)},
       100},
      {"tls1.2 prf, seeds concatenated",
       "TLS1-PRF",
       {str("digest", "SHA256"), oct("secret", secret), oct("seed", seed1), oct("seed", seed2)},
       104},
      {"tls1.2 prf sha384",
       "TLS1-PRF",
       {str("digest", "SHA384"), oct("secret", secret), oct("seed", seed2)},
       48},
      {"tls1.3 extract, no secrets",
       "TLS13-KDF",
       {str("digest", "SHA256"), OSSL_PARAM_construct_int("mode", &extract_only),
        oct("prefix", prefix), oct("label", label)},
       32},
      {"tls1.3 extract after derive",
       "TLS13-KDF",
       {str("digest", "SHA384"), OSSL_PARAM_construct_int("mode", &extract_only),
        oct("key", secret), oct("salt", seed2), oct("prefix", prefix), oct("label", label)},
       48},
      {"tls1.3 expand label",
       "TLS13-KDF",
       {str("digest", "SHA256"), OSSL_PARAM_construct_int("mode", &expand_only), oct("key", salt),
        oct("prefix", prefix), oct("label", label), oct("data", info)},
       12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool ours = false;
    Bytes a = kdf(ours_, c.alg, c.params, c.outlen, &ours);
    EXPECT_TRUE(ours);
    ASSERT_FALSE(a.empty()) << ossl_errors();
    EXPECT_EQ(a, kdf(theirs_, c.alg, c.params, c.outlen));
  }
  // A digest we do not offer is refused rather than silently replaced.
  EXPECT_TRUE(kdf(ours_, "HKDF", {str("digest", "SM3"), oct("key", secret)}, 32).empty());
}

// Streaming AEAD as TLS 1.3 records use it: nonce at init, AAD update, data update, final, tag.
bool aead(OSSL_LIB_CTX* ctx, const char* name, bool enc, const Bytes& key, const Bytes& nonce,
          const Bytes& aad, const Bytes& in, Bytes* out, Bytes* tag, bool* ours = nullptr) {
  // The nonce length is set to 12 before any key or nonce. The key is set with direction -1 so the
  // earlier direction stays. When decrypting, the expected tag is installed before final so that
  // final can check it. The AAD goes in through an update with no output buffer, and the whole
  // input must come out between update and final.
  EVP_CIPHER* ciph = EVP_CIPHER_fetch(ctx, name, nullptr);
  if (ciph == nullptr) return false;
  if (ours != nullptr) *ours = from_keystead(EVP_CIPHER_get0_provider(ciph));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  out->assign(in.size(), 0);
  int l1 = 0, l2 = 0, l3 = 0;
  bool ok = EVP_CipherInit_ex(c, ciph, nullptr, nullptr, nullptr, enc) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) > 0 &&
            EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nullptr, -1) &&
            EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), enc) &&
            (enc || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag->data()) > 0) &&
            EVP_CipherUpdate(c, nullptr, &l1, aad.data(), aad.size()) &&
            EVP_CipherUpdate(c, out->data(), &l2, in.data(), in.size()) &&
            EVP_CipherFinal_ex(c, out->data() + l2, &l3) &&
            static_cast<size_t>(l2 + l3) == in.size();
  // The tag exists only after final, so on encryption it is read last.
  if (ok && enc) {
    tag->assign(16, 0);
    ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag->data()) > 0;
  }
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(ciph);
  return ok;
}

TEST_F(ProviderTest, AeadCiphersInteroperateWithOpenSsl) {
  const Bytes nonce = pattern(12, 8), aad = pattern(5, 9);
  for (const char* name : {"AES-128-GCM", "AES-256-GCM", "ChaCha20-Poly1305"}) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{300}}) {
      SCOPED_TRACE(std::string(name) + " len " + std::to_string(len));
      const Bytes key = pattern(std::strcmp(name, "AES-128-GCM") == 0 ? 16 : 32, 10);
      const Bytes msg = pattern(len, 11);
      Bytes ct, tag, pt, ct2, tag2;
      bool ours = false;
      // Encryption in both contexts must give the same ciphertext and tag. The provider then
      // decrypts the stock provider's output.
      ASSERT_TRUE(aead(ours_, name, true, key, nonce, aad, msg, &ct, &tag, &ours)) << ossl_errors();
      EXPECT_TRUE(ours);
      ASSERT_TRUE(aead(theirs_, name, true, key, nonce, aad, msg, &ct2, &tag2));
      EXPECT_EQ(ct, ct2);
      EXPECT_EQ(tag, tag2);
      ASSERT_TRUE(aead(ours_, name, false, key, nonce, aad, ct2, &pt, &tag2)) << ossl_errors();
      EXPECT_EQ(pt, msg);
      // Flipping one tag bit must make decryption fail. The errors are cleared so the next case
      // starts clean.
      tag2[3] ^= 1;  // a forged tag is refused
      EXPECT_FALSE(aead(ours_, name, false, key, nonce, aad, ct2, &pt, &tag2));
      ERR_clear_error();
    }
  }
}

// AES-CBC as libssl seals session tickets: streamed in uneven pieces, PKCS #7 padding.
bool cbc(OSSL_LIB_CTX* ctx, const char* name, bool enc, const Bytes& key, const Bytes& iv,
         const Bytes& in, Bytes* out, bool* ours = nullptr) {
  EVP_CIPHER* ciph = EVP_CIPHER_fetch(ctx, name, nullptr);
  if (ciph == nullptr) return false;
  if (ours != nullptr) *ours = from_keystead(EVP_CIPHER_get0_provider(ciph));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // 32 spare bytes leave room for the padding block that final adds on encryption.
  out->assign(in.size() + 32, 0);
  int n = 0, total = 0;
  bool ok = EVP_CipherInit_ex2(c, ciph, key.data(), iv.data(), enc, nullptr) == 1;
  // Pieces grow 1, 8, 15, 22 and so on, each cut to what remains. A 33-byte input goes in as 1, 8,
  // 15 and 9, which crosses block boundaries unevenly.
  for (size_t at = 0, piece = 1; ok && at < in.size(); at += piece, piece += 7) {
    piece = std::min(piece, in.size() - at);
    ok = EVP_CipherUpdate(c, out->data() + total, &n, in.data() + at, static_cast<int>(piece));
    total += n;
  }
  ok = ok && EVP_CipherFinal_ex(c, out->data() + total, &n) == 1;
  total += n;
  // On failure the output is emptied, so callers can rely on either the bool or the size.
  out->resize(ok ? static_cast<size_t>(total) : 0);
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(ciph);
  return ok;
}

TEST_F(ProviderTest, SessionTicketCipherMatchesOpenSsl) {
  const Bytes iv = pattern(16, 13);
  for (const char* name : {"AES-256-CBC", "AES-128-CBC"}) {
    for (size_t len : {size_t{0}, size_t{15}, size_t{16}, size_t{33}, size_t{200}}) {
      SCOPED_TRACE(std::string(name) + " len " + std::to_string(len));
      const Bytes key = pattern(std::strcmp(name, "AES-128-CBC") == 0 ? 16 : 32, 14);
      const Bytes msg = pattern(len, 15);
      Bytes ct, ct2, pt;
      bool ours = false;
      ASSERT_TRUE(cbc(ours_, name, true, key, iv, msg, &ct, &ours)) << ossl_errors();
      EXPECT_TRUE(ours);
      ASSERT_TRUE(cbc(theirs_, name, true, key, iv, msg, &ct2));
      EXPECT_EQ(ct, ct2);
      ASSERT_TRUE(cbc(ours_, name, false, key, iv, ct2, &pt)) << ossl_errors();
      EXPECT_EQ(pt, msg);
      // Padding that does not read back (the last block decrypts to bytes that are no padding) is
      // refused, as is a ciphertext cut short of a block.
      Bytes bad = ct2;
      bad[bad.size() - 1] ^= 0x80;
      EXPECT_FALSE(cbc(ours_, name, false, key, iv, bad, &pt));
      // Dropping the last byte leaves a length that is not a whole number of blocks, which final
      // refuses.
      EXPECT_FALSE(cbc(ours_, name, false, key, iv, Bytes(ct2.begin(), ct2.end() - 1), &pt));
      ERR_clear_error();
    }
  }
}

TEST_F(ProviderTest, RandomBytesComeFromOurGenerator) {
  // Both the public and the private generator must draw from the provider, raising its counter by
  // at least 2. Two 64-byte draws must also differ.
  const auto before = crypto::provider_stats().rand_generates;
  unsigned char a[64] = {}, b[64] = {};
  ASSERT_EQ(RAND_bytes_ex(ours_, a, sizeof(a), 0), 1) << ossl_errors();
  ASSERT_EQ(RAND_priv_bytes_ex(ours_, b, sizeof(b), 0), 1);
  EXPECT_NE(Bytes(a, a + 64), Bytes(b, b + 64));
  EXPECT_GE(crypto::provider_stats().rand_generates, before + 2);
}

// The encoded point or key is allocated by OpenSSL and copied out before it is freed.
Bytes encoded_public(EVP_PKEY* k) {
  unsigned char* p = nullptr;
  size_t n = EVP_PKEY_get1_encoded_public_key(k, &p);
  Bytes b(p, p + n);
  OPENSSL_free(p);
  return b;
}

// Key agreement as libssl does it: the peer's value goes into a key with our key's parameters.
Bytes derive(OSSL_LIB_CTX* ctx, EVP_PKEY* mine, const Bytes& peer_pub) {
  EVP_PKEY* peer = EVP_PKEY_new();
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(ctx, mine, nullptr);
  Bytes out(66);
  size_t n = out.size();
  bool ok = peer != nullptr && c != nullptr && EVP_PKEY_copy_parameters(peer, mine) == 1 &&
            EVP_PKEY_set1_encoded_public_key(peer, peer_pub.data(), peer_pub.size()) == 1 &&
            EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, peer) == 1 &&
            EVP_PKEY_derive(c, out.data(), &n) == 1;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(peer);
  if (!ok) return {};
  out.resize(n);
  return out;
}

TEST_F(ProviderTest, KeyAgreementMatchesOpenSsl) {
  struct Case {
    const char* type;
    const char* group;
    size_t pub_len;
    Bytes bad_peer;  // refused: small order for X25519, not on the curve for P-256
  };
  // A 65-byte value in the uncompressed form (leading 4), with x all zero and y equal to 1.
  Bytes off_curve(65, 0);
  off_curve[0] = 4;
  off_curve[64] = 1;
  const Case cases[] = {
      {"X25519", nullptr, 32, Bytes(32, 0)},
      {"EC", "P-256", 65, off_curve},
      {"EC", "P-384", 97, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group != nullptr ? c.group : c.type);
    // One key pair per context. Each side derives from the other's public value and the two
    // secrets must match.
    EVP_PKEY* a = c.group ? EVP_PKEY_Q_keygen(ours_, nullptr, c.type, c.group)
                          : EVP_PKEY_Q_keygen(ours_, nullptr, c.type);
    EVP_PKEY* b = c.group ? EVP_PKEY_Q_keygen(theirs_, nullptr, c.type, c.group)
                          : EVP_PKEY_Q_keygen(theirs_, nullptr, c.type);
    ASSERT_NE(a, nullptr) << ossl_errors();
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(from_keystead(EVP_PKEY_get0_provider(a)));
    const Bytes pa = encoded_public(a), pb = encoded_public(b);
    ASSERT_EQ(pa.size(), c.pub_len);
    const Bytes s1 = derive(ours_, a, pb);
    ASSERT_FALSE(s1.empty()) << ossl_errors();
    EXPECT_EQ(s1, derive(theirs_, b, pa));
    // P-384 has no bad value to try.
    if (!c.bad_peer.empty()) {
      EXPECT_TRUE(derive(ours_, a, c.bad_peer).empty());
    }
    ERR_clear_error();
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
  }
}

// Signs with one library context and verifies with the other, through EVP_DigestSign/Verify.
// `pss`: RSA-PSS with the salt as long as the digest (as TLS uses it).
bool set_padding(EVP_PKEY_CTX* pctx, bool pss) {
  // Without PSS nothing is set. With PSS, the salt length is set equal to the digest length.
  return !pss || (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1);
}
Bytes sign(OSSL_LIB_CTX* ctx, EVP_PKEY* key, const char* md, const Bytes& msg, bool pss = false) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // 600 bytes covers the largest signature among these cases. n is cut to the real length after
  // signing.
  Bytes sig(600);
  size_t n = sig.size();
  // md is null for Ed25519, which signs the message in one shot with no separate digest.
  bool ok = EVP_DigestSignInit_ex(c, &pctx, md, ctx, nullptr, key, nullptr) == 1 &&
            set_padding(pctx, pss) &&
            EVP_DigestSign(c, sig.data(), &n, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) return {};
  sig.resize(n);
  return sig;
}
bool verify(OSSL_LIB_CTX* ctx, EVP_PKEY* key, const char* md, const Bytes& msg, const Bytes& sig,
            bool pss = false) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit_ex(c, &pctx, md, ctx, nullptr, key, nullptr) == 1 &&
            set_padding(pctx, pss) &&
            EVP_DigestVerify(c, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(c);
  return ok;
}

// One 2048-bit RSA key from OpenSSL's default provider for the whole suite.
EVP_PKEY* rsa_key(OSSL_LIB_CTX* theirs) {
  // Created once on the first call and never freed, so the context passed to that first call
  // decides which context the key belongs to, and every later caller gets the same key. Callers
  // that free their copy must take a reference first.
  static EVP_PKEY* const key = EVP_PKEY_Q_keygen(theirs, nullptr, "RSA", size_t{2048});
  return key;
}

TEST_F(ProviderTest, SignaturesInteroperateWithOpenSsl) {
  const Bytes msg = pattern(500, 12);
  struct Case {
    const char* type;
    const char* group;
    const char* md;
    bool pss = false;
  };
  const Case cases[] = {{"EC", "P-256", "SHA256"},        {"EC", "P-384", "SHA384"},
                        {"EC", "P-521", "SHA512"},        {"ED25519", nullptr, nullptr},
                        {"RSA", nullptr, "SHA256"},       {"RSA", nullptr, "SHA384", true},
                        {"RSA", nullptr, "SHA512", true}, {"RSA-PSS", nullptr, "SHA256", true}};
  for (const Case& c : cases) {
    const char* md = c.md;
    const bool pss = c.pss;
    SCOPED_TRACE(std::string(c.group != nullptr ? c.group : c.type) + (pss ? " PSS" : ""));
    // One key pair, held once by each context (the private key moves through DER).
    EVP_PKEY* theirs = nullptr;
    if (std::strcmp(c.type, "RSA") == 0) {
      theirs = rsa_key(theirs_);
      ASSERT_NE(theirs, nullptr);
      // The extra reference balances the free at the end of the loop, which keeps the shared key
      // alive.
      EVP_PKEY_up_ref(theirs);
    } else if (std::strcmp(c.type, "RSA-PSS") == 0) {
      EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(theirs_, "RSA-PSS", nullptr);
      ASSERT_NE(gen, nullptr);
      EXPECT_EQ(EVP_PKEY_keygen_init(gen), 1);
      EXPECT_EQ(EVP_PKEY_keygen(gen, &theirs), 1);
      EVP_PKEY_CTX_free(gen);
    } else {
      theirs = c.group != nullptr ? EVP_PKEY_Q_keygen(theirs_, nullptr, c.type, c.group)
                                  : EVP_PKEY_Q_keygen(theirs_, nullptr, c.type);
    }
    ASSERT_NE(theirs, nullptr);
    unsigned char* der = nullptr;
    // The stock key's private DER is parsed into ours_, so both contexts hold the same key pair.
    // d2i advances q, so a separate pointer keeps der for the free.
    int der_len = i2d_PrivateKey(theirs, &der);
    ASSERT_GT(der_len, 0);
    const unsigned char* q = der;
    EVP_PKEY* ours = d2i_AutoPrivateKey_ex(nullptr, &q, der_len, ours_, nullptr);
    OPENSSL_free(der);
    ASSERT_NE(ours, nullptr) << ossl_errors();
    EXPECT_TRUE(from_keystead(EVP_PKEY_get0_provider(ours)));
    EXPECT_TRUE(EVP_PKEY_is_a(ours, c.type));

    // Signing once and verifying at least twice (the genuine signature and the forged message) go
    // through the provider in every case.
    const auto before = crypto::provider_stats();
    const Bytes s1 = sign(ours_, ours, md, msg, pss);
    ASSERT_FALSE(s1.empty()) << ossl_errors();
    EXPECT_TRUE(verify(theirs_, theirs, md, msg, s1, pss));
    const Bytes s2 = sign(theirs_, theirs, md, msg, pss);
    EXPECT_TRUE(verify(ours_, ours, md, msg, s2, pss)) << ossl_errors();
    Bytes forged = msg;
    forged[7] ^= 1;
    EXPECT_FALSE(verify(ours_, ours, md, forged, s2, pss));
    if (std::strcmp(c.type, "RSA") == 0) {
      // The other padding does not pass for the same signature.
      EXPECT_FALSE(verify(ours_, ours, md, msg, s2, !pss));
    }
    if (std::strcmp(c.type, "RSA-PSS") == 0) {
      // An RSASSA-PSS key takes no other padding.
      EVP_MD_CTX* m = EVP_MD_CTX_new();
      EVP_PKEY_CTX* pctx = nullptr;
      ASSERT_EQ(EVP_DigestVerifyInit_ex(m, &pctx, md, ours_, nullptr, ours, nullptr), 1);
      // The padding setter must fail, returning 0 or less, on a key restricted to PSS.
      EXPECT_LE(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING), 0);
      EVP_MD_CTX_free(m);
    }
    ERR_clear_error();
    const auto after = crypto::provider_stats();
    EXPECT_GE(after.signatures, before.signatures + 1);
    EXPECT_GE(after.verifications, before.verifications + 2);
    EVP_PKEY_free(ours);
    EVP_PKEY_free(theirs);
  }
}

// --- TLS handshakes: our client against a server on OpenSSL's default provider alone ---------

struct Server {
  // All three members start null; the destructor frees them in reverse order of creation, and
  // OpenSSL's free functions accept null.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* ctx = nullptr;
  ~Server() {
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

enum class KeyType { kP256, kP521, kEd25519, kRsa };

// RSA falls out of the switch to the shared suite key. The reference taken here is released by the
// Server destructor.
EVP_PKEY* new_key(OSSL_LIB_CTX* libctx, KeyType type) {
  switch (type) {
    case KeyType::kP256:
      return EVP_PKEY_Q_keygen(libctx, nullptr, "EC", "P-256");
    case KeyType::kP521:
      return EVP_PKEY_Q_keygen(libctx, nullptr, "EC", "P-521");
    case KeyType::kEd25519:
      return EVP_PKEY_Q_keygen(libctx, nullptr, "ED25519");
    case KeyType::kRsa:
      break;
  }
  EVP_PKEY* k = rsa_key(libctx);
  EVP_PKEY_up_ref(k);
  return k;
}

// A certificate for "localhost" over `key`, self-signed or signed by `issuer`.
X509* make_cert(OSSL_LIB_CTX* libctx, EVP_PKEY* key, const char* cn, const Server* issuer,
                bool ca) {
  X509* cert = X509_new_ex(libctx, nullptr);
  X509_set_version(cert, X509_VERSION_3);
  // Serial 1 for self-signed certificates and 2 for issued ones. Validity runs from one minute ago
  // to one hour ahead.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), issuer == nullptr ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // An issued certificate takes its issuer name from the issuer's subject and is signed with the
  // issuer's key.
  X509_set_issuer_name(cert, issuer == nullptr ? name : X509_get_subject_name(issuer->cert));
  X509_set_pubkey(cert, key);
  if (ca) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "CA:TRUE");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  EVP_PKEY* signer = issuer == nullptr ? key : issuer->key;
  // Ed25519 signs with no separate digest, so it needs null instead of SHA-256.
  const EVP_MD* md = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert, signer, md) <= 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// The ASSERTs here only return from this function, so callers check HasFatalFailure afterwards.
void make_server(OSSL_LIB_CTX* libctx, KeyType type, Server* s, const Server* issuer = nullptr,
                 bool ca = false) {
  s->key = new_key(libctx, type);
  ASSERT_NE(s->key, nullptr);
  s->cert = make_cert(libctx, s->key, ca ? "authority" : "localhost", issuer, ca);
  ASSERT_NE(s->cert, nullptr) << ossl_errors();
  s->ctx = SSL_CTX_new_ex(libctx, nullptr, TLS_server_method());
  ASSERT_NE(s->ctx, nullptr);
  ASSERT_EQ(SSL_CTX_use_certificate(s->ctx, s->cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(s->ctx, s->key), 1);
}

// Drives both ends over a BIO pair until neither wants to move; true when both finished.
bool pump_handshake(SSL* client, SSL* server) {
  // Steps each end in turn, up to 100 rounds. Over a BIO pair, WANT_READ is the only acceptable
  // wait; any other error, or running out of rounds, gives false.
  for (int i = 0; i < 100; ++i) {
    int c = SSL_do_handshake(client);
    int s = SSL_do_handshake(server);
    if (c == 1 && s == 1) return true;
    if (c != 1 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ) return false;
    if (s != 1 && SSL_get_error(server, s) != SSL_ERROR_WANT_READ) return false;
  }
  return false;
}

bool send_and_receive(SSL* from, SSL* to, const std::string& msg) {
  if (SSL_write(from, msg.data(), static_cast<int>(msg.size())) != static_cast<int>(msg.size()))
    return false;
  // Reads until the whole message has arrived or 100 reads have passed. The 20000-byte message is
  // larger than one record, so the reads collect several records.
  std::string got(msg.size(), '\0');
  size_t have = 0;
  for (int i = 0; i < 100 && have < msg.size(); ++i) {
    int n = SSL_read(to, got.data() + have, static_cast<int>(msg.size() - have));
    if (n > 0) have += static_cast<size_t>(n);
  }
  return got == msg;
}

// A client on our library context, limited to one version, suite and group list, trusting
// `anchor`.
SSL_CTX* make_client(OSSL_LIB_CTX* libctx, int version, const char* suite, const char* groups,
                     X509* anchor) {
  // Setting the minimum and maximum to the same version pins it. TLS 1.3 suites are chosen with
  // set_ciphersuites and TLS 1.2 suites with the cipher list, and the peer is verified against the
  // single anchor.
  SSL_CTX* cctx = SSL_CTX_new_ex(libctx, crypto::kProviderPreferQuery, TLS_client_method());
  if (cctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(cctx, version);
  SSL_CTX_set_max_proto_version(cctx, version);
  const bool ok = (version == TLS1_3_VERSION ? SSL_CTX_set_ciphersuites(cctx, suite)
                                             : SSL_CTX_set_cipher_list(cctx, suite)) == 1 &&
                  SSL_CTX_set1_groups_list(cctx, groups) == 1 &&
                  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), anchor) == 1;
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
  if (!ok) {
    SSL_CTX_free(cctx);
    return nullptr;
  }
  return cctx;
}

// Handshake and data both ways between a client and a server context over a BIO pair.
void run_in_process(SSL_CTX* cctx, SSL_CTX* sctx, const char* server_groups, int version,
                    const char* suite, int group_nid) {
  SSL* client = SSL_new(cctx);
  SSL* srv = SSL_new(sctx);
  // The server's group list, set per connection, decides the group under test.
  ASSERT_EQ(SSL_set1_groups_list(srv, server_groups), 1);
  ASSERT_EQ(SSL_set1_host(client, "localhost"), 1);
  BIO *b1 = nullptr, *b2 = nullptr;
  ASSERT_EQ(BIO_new_bio_pair(&b1, 1 << 16, &b2, 1 << 16), 1);
  // Each end reads and writes through its half of the pair. SSL_free later releases the BIOs with
  // the connections.
  SSL_set_bio(client, b1, b1);
  SSL_set_bio(srv, b2, b2);
  SSL_set_connect_state(client);
  SSL_set_accept_state(srv);
  EXPECT_TRUE(pump_handshake(client, srv)) << ossl_errors();
  EXPECT_EQ(SSL_version(client), version);
  EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(client)), suite);
  EXPECT_EQ(SSL_get_verify_result(client), X509_V_OK);
  EXPECT_EQ(SSL_get_negotiated_group(client), group_nid);
  EXPECT_TRUE(send_and_receive(client, srv, "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(send_and_receive(srv, client, std::string(20000, 'x')));  // several records
  SSL_free(client);
  SSL_free(srv);
}

TEST_F(ProviderTest, TlsHandshakesRunOnTheProvider) {
  Server ec_server, ed_server, rsa_server, rsa_ca, chained, p521_server;
  make_server(theirs_, KeyType::kP256, &ec_server);
  make_server(theirs_, KeyType::kP521, &p521_server);
  make_server(theirs_, KeyType::kEd25519, &ed_server);
  make_server(theirs_, KeyType::kRsa, &rsa_server);
  // A P-256 server whose certificate an RSA authority signed: the chain check runs RSA.
  make_server(theirs_, KeyType::kRsa, &rsa_ca, nullptr, true);
  make_server(theirs_, KeyType::kP256, &chained, &rsa_ca);
  // make_server's failed ASSERTs return only from make_server, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;

  struct Case {
    int version;
    const char* suite;
    const char* group;
    int group_nid;
    const Server* server;
    const Server* anchor = nullptr;  // the server's own certificate when null
  };
  const Case cases[] = {
      {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "X25519", NID_X25519, &ec_server},
      {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "P-384", NID_secp384r1, &ec_server},
      {TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", "P-256", NID_X9_62_prime256v1, &ec_server},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "P-256", NID_X9_62_prime256v1, &ec_server},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", "X25519", NID_X25519, &ec_server},
      {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", "P-384", NID_secp384r1, &ec_server},
      {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "X25519", NID_X25519, &ed_server},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519", NID_X25519, &ed_server},
      {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "X25519", NID_X25519, &rsa_server},
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "P-256", NID_X9_62_prime256v1, &rsa_server},
      {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", "X25519", NID_X25519, &rsa_server},
      {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "P-256", NID_X9_62_prime256v1, &chained, &rsa_ca},
      // A P-521 certificate: its key comes into our key management and is checked by us.
      {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "X25519", NID_X25519, &p521_server},
  };
  for (const Case& c : cases) {
    // Servers whose certificate key is on P-256 or P-521; for TLS 1.2 this decides whether the
    // client must add P-256 to its groups.
    const bool ec_cert = c.server == &ec_server || c.server == &chained || c.server == &p521_server;
    SCOPED_TRACE(std::string(c.suite) + " " + c.group + " " +
                 (c.server == &ed_server     ? "Ed25519"
                  : c.server == &rsa_server  ? "RSA"
                  : c.server == &chained     ? "P-256 under RSA"
                  : c.server == &p521_server ? "P-521"
                                             : "P-256"));
    // TLS 1.2 peers must also list the curve of a P-256 server certificate; the server's own
    // list picks the group under test.
    std::string client_groups = c.group;
    // For example, a TLS 1.2 case with group X25519 against ec_server gives the client
    // "X25519:P-256".
    if (c.version == TLS1_2_VERSION && ec_cert && client_groups != "P-256") {
      client_groups += ":P-256";
    }
    // Chained servers are trusted through the authority; all others through their own self-signed
    // certificate.
    const Server& anchor = c.anchor != nullptr ? *c.anchor : *c.server;
    SSL_CTX* cctx = make_client(ours_, c.version, c.suite, client_groups.c_str(), anchor.cert);
    ASSERT_NE(cctx, nullptr) << ossl_errors();

    const crypto::ProviderStats before = crypto::provider_stats();
    run_in_process(cctx, c.server->ctx, c.group, c.version, c.suite, c.group_nid);
    const crypto::ProviderStats after = crypto::provider_stats();
    EXPECT_GT(after.digest_inits, before.digest_inits);
    EXPECT_GT(after.kdf_derives, before.kdf_derives);
    EXPECT_GT(after.rand_generates, before.rand_generates);
    // Both directions of application data plus the encrypted handshake messages.
    EXPECT_GE(after.cipher_records, before.cipher_records + 3);
    EXPECT_GT(after.key_generations, before.key_generations);
    EXPECT_GT(after.key_exchanges, before.key_exchanges);
    // The server's handshake signature, and the authority's signature on a chained certificate.
    EXPECT_GE(after.verifications, before.verifications + (c.anchor != nullptr ? 2 : 1));
    if (c.version == TLS1_3_VERSION) {
      EXPECT_GT(after.mac_inits, before.mac_inits);
    }
    SSL_CTX_free(cctx);
  }
}

// The post-quantum hybrid group between two of our contexts: the client's key pair, the server's
// encapsulation and the client's decapsulation all run on the provider.
TEST_F(ProviderTest, HybridGroupBetweenTwoOfOurContexts) {
  Server server;
  make_server(ours_, KeyType::kP256, &server);
  if (HasFatalFailure()) return;
  // The server's key was generated in ours_, so it must come from the provider.
  ASSERT_TRUE(from_keystead(EVP_PKEY_get0_provider(server.key)));
  SSL_CTX* cctx =
      make_client(ours_, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "X25519MLKEM768", server.cert);
  ASSERT_NE(cctx, nullptr) << ossl_errors();
  const crypto::ProviderStats before = crypto::provider_stats();
  // Group ids libssl has no name for come back with this bit set.
  constexpr int kUnknownGroupBit = 0x1000000;
  run_in_process(cctx, server.ctx, "X25519MLKEM768", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256",
                 kUnknownGroupBit | 0x11ec);
  const crypto::ProviderStats after = crypto::provider_stats();
  // Exactly two: one encapsulation on the server side and one decapsulation on the client side.
  EXPECT_EQ(after.encapsulations, before.encapsulations + 2);  // encapsulate + decapsulate
  EXPECT_EQ(after.key_exchanges, before.key_exchanges);        // no classical exchange ran
  EXPECT_GT(after.signatures, before.signatures);              // the server's CertificateVerify
  SSL_CTX_free(cctx);

  // A TLS 1.2 client cannot use the group: with nothing else offered the handshake fails.
  SSL_CTX* old = make_client(ours_, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256",
                             "X25519MLKEM768", server.cert);
  // make_client returns null when the client refuses the group list, and then there is no
  // handshake to check.
  if (old != nullptr) {
    SSL* client = SSL_new(old);
    SSL* srv = SSL_new(server.ctx);
    BIO *b1 = nullptr, *b2 = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&b1, 1 << 16, &b2, 1 << 16), 1);
    SSL_set_bio(client, b1, b1);
    SSL_set_bio(srv, b2, b2);
    SSL_set_connect_state(client);
    SSL_set_accept_state(srv);
    EXPECT_FALSE(pump_handshake(client, srv));
    SSL_free(client);
    SSL_free(srv);
    SSL_CTX_free(old);
  }
  ERR_clear_error();
}

// A server and a client both on our context: a full handshake, then a second one that resumes
// with the server's session ticket (sealed with AES-256-CBC and HMAC-SHA256 from our provider).
// Nothing in the context comes from OpenSSL's default provider, which is never loaded.
TEST_F(ProviderTest, SessionTicketsAndNoDefaultProvider) {
  Server server;
  make_server(ours_, KeyType::kP256, &server);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(from_keystead(EVP_PKEY_get0_provider(server.key)));
  if (HasFatalFailure()) return;
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    const char* suite =
        version == TLS1_3_VERSION ? "TLS_AES_128_GCM_SHA256" : "ECDHE-ECDSA-AES256-GCM-SHA384";
    SCOPED_TRACE(suite);
    // Both groups are offered; the server context sets no group list of its own.
    SSL_CTX* cctx = make_client(ours_, version, suite, "X25519:P-256", server.cert);
    ASSERT_NE(cctx, nullptr) << ossl_errors();
    SSL_SESSION* session = nullptr;
    // Round 0 makes a full handshake and keeps the session; round 1 offers that session and must
    // resume it.
    for (int round = 0; round < 2; ++round) {
      SSL* client = SSL_new(cctx);
      SSL* srv = SSL_new(server.ctx);
      ASSERT_EQ(SSL_set1_host(client, "localhost"), 1);
      if (session != nullptr) {
        ASSERT_EQ(SSL_set_session(client, session), 1);
      }
      BIO *b1 = nullptr, *b2 = nullptr;
      ASSERT_EQ(BIO_new_bio_pair(&b1, 1 << 16, &b2, 1 << 16), 1);
      SSL_set_bio(client, b1, b1);
      SSL_set_bio(srv, b2, b2);
      SSL_set_connect_state(client);
      SSL_set_accept_state(srv);
      EXPECT_TRUE(pump_handshake(client, srv)) << ossl_errors();
      // Application data carries TLS 1.3's ticket to the client.
      EXPECT_TRUE(send_and_receive(srv, client, "ticket"));
      EXPECT_TRUE(send_and_receive(client, srv, "ok"));
      // Only the second round may report a reused session.
      EXPECT_EQ(SSL_session_reused(client), round == 1 ? 1 : 0);
      if (round == 0) {
        // get1 takes a reference, which is released after both rounds.
        session = SSL_get1_session(client);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(SSL_SESSION_has_ticket(session), 1);
      }
      SSL_shutdown(client);
      SSL_free(client);
      SSL_free(srv);
    }
    SSL_SESSION_free(session);
    SSL_CTX_free(cctx);
  }
  // Only the base provider is loaded next to ours in ours_.
  EXPECT_EQ(OSSL_PROVIDER_available(ours_, "default"), 0);
  EXPECT_EQ(OSSL_PROVIDER_available(ours_, "base"), 1);
  // What only the default provider would offer is not there.
  EVP_MD* md5 = EVP_MD_fetch(ours_, "MD5", nullptr);
  EXPECT_EQ(md5, nullptr);
  EVP_MD_free(md5);
  ERR_clear_error();
}

// --- Against `openssl s_server` in its own process on loopback -------------------------------

// An `openssl s_server -www` process serving one certificate on 127.0.0.1 (a port the system
// picks). Stopped and reaped on destruction.
class OpenSslServer {
 public:
  // The child's stdout and stderr go to a pipe and the child becomes `openssl s_server`. It exits
  // with 127 if exec fails. Listening on port 0 lets the system choose, and the parent learns the
  // port from the server's output.
  OpenSslServer(const std::string& cert_pem, const std::string& key_pem) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      execl(kOpenSsl, "openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-cert",
            cert_pem.c_str(), "-key", key_pem.c_str(), "-groups", "X25519:P-256:P-384",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    // If pipe failed, pid_ stays -1; a failed fork leaves it negative. Either way port_ stays 0
    // for the caller to check.
    if (pid_ < 0) return;
    // "ACCEPT 127.0.0.1:<port>" once it listens; give up after ten seconds.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls in 100 ms steps until the port is known or ten seconds pass. A read of 0 or less means
    // the child closed its output.
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      const size_t at = text.find("ACCEPT 127.0.0.1:");
      // Waits for the newline after the marker so the port's digits are complete before atoi reads
      // them.
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + std::strlen("ACCEPT 127.0.0.1:"));
      }
    }
  }
  // SIGTERM stops the server and waitpid reaps it, so no zombie outlives the test.
  ~OpenSslServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  int port() const { return port_; }

  static constexpr const char* kOpenSsl = "/usr/bin/openssl";

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

// Writes the certificate when one is given and otherwise the key, unencrypted. Returns the path,
// or an empty string if the file cannot be opened or written.
std::string write_pem(const std::string& dir, const char* name, X509* cert, EVP_PKEY* key) {
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return {};
  const bool ok = cert != nullptr
                      ? PEM_write_X509(f, cert) == 1
                      : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok ? path : std::string();
}

// One connection: handshake, an HTTP request, and the server's page read to its end.
void fetch_page(SSL_CTX* cctx, int port, int version, const char* suite, int group_nid) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval tv{10, 0};  // a stuck peer fails the case instead of hanging the test
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is blocking, so SSL_connect below runs the whole handshake in one call, bounded by
  // the timeouts.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, fd);
  SSL_set1_host(ssl, "localhost");
  EXPECT_EQ(SSL_connect(ssl), 1) << ossl_errors();
  EXPECT_EQ(SSL_version(ssl), version);
  EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)), suite);
  EXPECT_EQ(SSL_get_negotiated_group(ssl), group_nid);
  EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  std::string page;
  char buf[4096];
  // An HTTP/1.0 request makes the server close after the page, which ends the loop; the 1000-read
  // cap is a backstop.
  for (int i = 0; i < 1000; ++i) {
    const int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) break;
    page.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 200);
  // The page lists the suite the server agreed on.
  EXPECT_NE(page.find(suite), std::string::npos);
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
}

TEST_F(ProviderTest, HandshakesWithOpenSslServerProcess) {
  // Skips the test when the binary is absent or not executable.
  if (access(OpenSslServer::kOpenSsl, X_OK) != 0) GTEST_SKIP() << "no openssl binary";
  const std::string dir = ::testing::TempDir();
  struct Cert {
    KeyType type;
    const char* name;
    const char* tls12_auth;  // TLS 1.2 suites' authentication part
  };
  // Ed25519 certificates are paired with the ECDSA TLS 1.2 suites too, as ed_server is in the
  // in-process cases.
  const Cert certs[] = {{KeyType::kP256, "p256", "ECDSA"},
                        {KeyType::kEd25519, "ed25519", "ECDSA"},
                        {KeyType::kRsa, "rsa", "RSA"}};
  struct Group {
    const char* name;
    int nid;
  };
  const Group groups[] = {
      {"X25519", NID_X25519}, {"P-256", NID_X9_62_prime256v1}, {"P-384", NID_secp384r1}};
  const char* tls13_suites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                "TLS_CHACHA20_POLY1305_SHA256"};
  const char* tls12_bulk[] = {"AES128-GCM-SHA256", "AES256-GCM-SHA384", "CHACHA20-POLY1305"};

  for (const Cert& c : certs) {
    Server server;  // key and certificate only; the server context is unused here
    make_server(theirs_, c.type, &server);
    if (HasFatalFailure()) return;
    const std::string cert_path =
        write_pem(dir, (std::string("cert-") + c.name + ".pem").c_str(), server.cert, nullptr);
    const std::string key_path =
        write_pem(dir, (std::string("key-") + c.name + ".pem").c_str(), nullptr, server.key);
    ASSERT_FALSE(cert_path.empty());
    ASSERT_FALSE(key_path.empty());
    // One server process per certificate serves every version, suite and group below.
    OpenSslServer process(cert_path, key_path);
    ASSERT_NE(process.port(), 0) << "s_server did not start";

    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
      for (int i = 0; i < 3; ++i) {
        // For example, the RSA certificate with i = 0 under TLS 1.2 gives
        // "ECDHE-RSA-AES128-GCM-SHA256".
        const std::string suite = version == TLS1_3_VERSION
                                      ? std::string(tls13_suites[i])
                                      : std::string("ECDHE-") + c.tls12_auth + "-" + tls12_bulk[i];
        for (const Group& g : groups) {
          SCOPED_TRACE(std::string(c.name) + " " + suite + " " + g.name);
          // In TLS 1.2 an ECDSA certificate's curve must be listed too; the client's first
          // group is the one under test (s_server follows the client's order).
          std::string client_groups = g.name;
          // Only the P-256 certificate needs its curve added; for example, group X25519 becomes
          // "X25519:P-256". Ed25519 and RSA keep the single group.
          if (version == TLS1_2_VERSION && c.type == KeyType::kP256 &&
              std::strcmp(g.name, "P-256") != 0)
            client_groups += ":P-256";
          SSL_CTX* cctx =
              make_client(ours_, version, suite.c_str(), client_groups.c_str(), server.cert);
          ASSERT_NE(cctx, nullptr) << ossl_errors();
          const crypto::ProviderStats before = crypto::provider_stats();
          fetch_page(cctx, process.port(), version, suite.c_str(), g.nid);
          const crypto::ProviderStats after = crypto::provider_stats();
          // Each fetch must have run a key exchange, a certificate verification and record
          // encryption on the provider.
          EXPECT_GT(after.key_exchanges, before.key_exchanges);
          EXPECT_GT(after.verifications, before.verifications);
          EXPECT_GT(after.cipher_records, before.cipher_records);
          SSL_CTX_free(cctx);
          ERR_clear_error();
        }
      }
    }
  }
}

}  // namespace
