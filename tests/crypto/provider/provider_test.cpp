#include "crypto/provider/provider.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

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

Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 31 + i * 7);
  return b;
}

// One library context on our provider (preferred by property query) and one on OpenSSL's default
// provider alone, for comparing results.
class ProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ours_ = OSSL_LIB_CTX_new();
    ASSERT_NE(ours_, nullptr);
    ASSERT_EQ(crypto::provider_load_into(ours_, &loaded_), 1) << ossl_errors();
    ASSERT_EQ(EVP_set_default_properties(ours_, crypto::kProviderPreferQuery), 1);
    theirs_ = OSSL_LIB_CTX_new();
    stock_ = OSSL_PROVIDER_load(theirs_, "default");
    ASSERT_NE(stock_, nullptr);
  }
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

bool from_keystead(const OSSL_PROVIDER* p) {
  return p != nullptr && std::strcmp(OSSL_PROVIDER_get0_name(p), "keystead") == 0;
}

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
  for (const char* name : {"SHA256", "SHA2-384", "SHA-512"}) {
    SCOPED_TRACE(name);
    bool ours = false;
    Bytes a = digest(ours_, name, msg, &ours);
    EXPECT_TRUE(ours);
    ASSERT_FALSE(a.empty()) << ossl_errors();
    EXPECT_EQ(a, digest(theirs_, name, msg));

    unsigned char m1[EVP_MAX_MD_SIZE], m2[EVP_MAX_MD_SIZE];
    size_t l1 = 0, l2 = 0;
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

OSSL_PARAM oct(const char* name, const Bytes& b) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(b.data()), b.size());
}
OSSL_PARAM str(const char* name, const char* v) {
  return OSSL_PARAM_construct_utf8_string(name, const_cast<char*>(v), 0);
}

TEST_F(ProviderTest, KeyDerivationsMatchOpenSsl) {
  const Bytes secret = pattern(48, 3), salt = pattern(32, 4), info = pattern(20, 5);
  const Bytes seed1 = pattern(13, 6), seed2 = pattern(64, 7);
  const Bytes prefix{'t', 'l', 's', '1', '3', ' '}, label{'d', 'e', 'r', 'i', 'v', 'e', 'd'};
  static int extract_only = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  static int expand_only = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  struct Case {
    const char* what;
    const char* alg;
    std::vector<OSSL_PARAM> params;
    size_t outlen;
  };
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
      ASSERT_TRUE(aead(ours_, name, true, key, nonce, aad, msg, &ct, &tag, &ours)) << ossl_errors();
      EXPECT_TRUE(ours);
      ASSERT_TRUE(aead(theirs_, name, true, key, nonce, aad, msg, &ct2, &tag2));
      EXPECT_EQ(ct, ct2);
      EXPECT_EQ(tag, tag2);
      ASSERT_TRUE(aead(ours_, name, false, key, nonce, aad, ct2, &pt, &tag2)) << ossl_errors();
      EXPECT_EQ(pt, msg);
      tag2[3] ^= 1;  // a forged tag is refused
      EXPECT_FALSE(aead(ours_, name, false, key, nonce, aad, ct2, &pt, &tag2));
      ERR_clear_error();
    }
  }
}

TEST_F(ProviderTest, RandomBytesComeFromOurGenerator) {
  const auto before = crypto::provider_stats().rand_generates;
  unsigned char a[64] = {}, b[64] = {};
  ASSERT_EQ(RAND_bytes_ex(ours_, a, sizeof(a), 0), 1) << ossl_errors();
  ASSERT_EQ(RAND_priv_bytes_ex(ours_, b, sizeof(b), 0), 1);
  EXPECT_NE(Bytes(a, a + 64), Bytes(b, b + 64));
  EXPECT_GE(crypto::provider_stats().rand_generates, before + 2);
}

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
    if (!c.bad_peer.empty()) {
      EXPECT_TRUE(derive(ours_, a, c.bad_peer).empty());
    }
    ERR_clear_error();
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
  }
}

// Signs with one library context and verifies with the other, through EVP_DigestSign/Verify.
Bytes sign(OSSL_LIB_CTX* ctx, EVP_PKEY* key, const char* md, const Bytes& msg) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  Bytes sig(200);
  size_t n = sig.size();
  bool ok = EVP_DigestSignInit_ex(c, nullptr, md, ctx, nullptr, key, nullptr) == 1 &&
            EVP_DigestSign(c, sig.data(), &n, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) return {};
  sig.resize(n);
  return sig;
}
bool verify(OSSL_LIB_CTX* ctx, EVP_PKEY* key, const char* md, const Bytes& msg, const Bytes& sig) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit_ex(c, nullptr, md, ctx, nullptr, key, nullptr) == 1 &&
            EVP_DigestVerify(c, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(c);
  return ok;
}

TEST_F(ProviderTest, SignaturesInteroperateWithOpenSsl) {
  const Bytes msg = pattern(500, 12);
  struct Case {
    const char* type;
    const char* group;
    const char* md;
  };
  const Case cases[] = {
      {"EC", "P-256", "SHA256"}, {"EC", "P-384", "SHA384"}, {"ED25519", nullptr, nullptr}};
  for (const Case& c : cases) {
    const char* md = c.md;
    SCOPED_TRACE(c.group != nullptr ? c.group : c.type);
    // One key pair, held once by each context (the private key moves through DER).
    EVP_PKEY* theirs = c.group != nullptr ? EVP_PKEY_Q_keygen(theirs_, nullptr, c.type, c.group)
                                          : EVP_PKEY_Q_keygen(theirs_, nullptr, c.type);
    ASSERT_NE(theirs, nullptr);
    unsigned char* der = nullptr;
    int der_len = i2d_PrivateKey(theirs, &der);
    ASSERT_GT(der_len, 0);
    const unsigned char* q = der;
    EVP_PKEY* ours = d2i_AutoPrivateKey_ex(nullptr, &q, der_len, ours_, nullptr);
    OPENSSL_free(der);
    ASSERT_NE(ours, nullptr) << ossl_errors();

    const auto before = crypto::provider_stats();
    const Bytes s1 = sign(ours_, ours, md, msg);
    ASSERT_FALSE(s1.empty()) << ossl_errors();
    EXPECT_TRUE(verify(theirs_, theirs, md, msg, s1));
    const Bytes s2 = sign(theirs_, theirs, md, msg);
    EXPECT_TRUE(verify(ours_, ours, md, msg, s2)) << ossl_errors();
    Bytes forged = msg;
    forged[7] ^= 1;
    EXPECT_FALSE(verify(ours_, ours, md, forged, s2));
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
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* ctx = nullptr;
  ~Server() {
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void make_server(OSSL_LIB_CTX* libctx, bool ed25519, Server* s) {
  s->key = ed25519 ? EVP_PKEY_Q_keygen(libctx, nullptr, "ED25519")
                   : EVP_PKEY_Q_keygen(libctx, nullptr, "EC", "P-256");
  ASSERT_NE(s->key, nullptr);
  s->cert = X509_new_ex(libctx, nullptr);
  X509_set_version(s->cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(s->cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(s->cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(s->cert), 3600);
  X509_NAME* name = X509_get_subject_name(s->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(s->cert, name);
  X509_set_pubkey(s->cert, s->key);
  ASSERT_GT(X509_sign(s->cert, s->key, ed25519 ? nullptr : EVP_sha256()), 0);
  s->ctx = SSL_CTX_new_ex(libctx, nullptr, TLS_server_method());
  ASSERT_NE(s->ctx, nullptr);
  ASSERT_EQ(SSL_CTX_use_certificate(s->ctx, s->cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(s->ctx, s->key), 1);
}

// Drives both ends over a BIO pair until neither wants to move; true when both finished.
bool pump_handshake(SSL* client, SSL* server) {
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
  std::string got(msg.size(), '\0');
  size_t have = 0;
  for (int i = 0; i < 100 && have < msg.size(); ++i) {
    int n = SSL_read(to, got.data() + have, static_cast<int>(msg.size() - have));
    if (n > 0) have += static_cast<size_t>(n);
  }
  return got == msg;
}

TEST_F(ProviderTest, TlsHandshakesRunOnTheProvider) {
  Server ec_server, ed_server;
  make_server(theirs_, false, &ec_server);
  make_server(theirs_, true, &ed_server);
  if (HasFatalFailure()) return;

  struct Case {
    int version;
    const char* suite;
    const char* group;
    int group_nid;
    bool ed25519_cert = false;
  };
  const Case cases[] = {
      {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "X25519", NID_X25519},
      {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "P-384", NID_secp384r1},
      {TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", "P-256", NID_X9_62_prime256v1},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "P-256", NID_X9_62_prime256v1},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", "X25519", NID_X25519},
      {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", "P-384", NID_secp384r1},
      {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "X25519", NID_X25519, true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519", NID_X25519, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suite) + " " + c.group + (c.ed25519_cert ? " Ed25519" : " P-256"));
    const Server& server = c.ed25519_cert ? ed_server : ec_server;
    SSL_CTX* cctx = SSL_CTX_new_ex(ours_, crypto::kProviderPreferQuery, TLS_client_method());
    ASSERT_NE(cctx, nullptr) << ossl_errors();
    SSL_CTX_set_min_proto_version(cctx, c.version);
    SSL_CTX_set_max_proto_version(cctx, c.version);
    if (c.version == TLS1_3_VERSION) {
      ASSERT_EQ(SSL_CTX_set_ciphersuites(cctx, c.suite), 1);
    } else {
      ASSERT_EQ(SSL_CTX_set_cipher_list(cctx, c.suite), 1);
    }
    // TLS 1.2 peers must also list the curve of a P-256 server certificate; the server's own
    // list picks the group under test.
    std::string client_groups = c.group;
    if (c.version == TLS1_2_VERSION && !c.ed25519_cert && client_groups != "P-256") {
      client_groups += ":P-256";
    }
    ASSERT_EQ(SSL_CTX_set1_groups_list(cctx, client_groups.c_str()), 1) << ossl_errors();
    ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), server.cert), 1);
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);

    SSL* client = SSL_new(cctx);
    SSL* srv = SSL_new(server.ctx);
    ASSERT_EQ(SSL_set1_groups_list(srv, c.group), 1);
    ASSERT_EQ(SSL_set1_host(client, "localhost"), 1);
    BIO *b1 = nullptr, *b2 = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&b1, 1 << 16, &b2, 1 << 16), 1);
    SSL_set_bio(client, b1, b1);
    SSL_set_bio(srv, b2, b2);
    SSL_set_connect_state(client);
    SSL_set_accept_state(srv);

    const crypto::ProviderStats before = crypto::provider_stats();
    ASSERT_TRUE(pump_handshake(client, srv)) << ossl_errors();
    EXPECT_EQ(SSL_version(client), c.version);
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(client)), c.suite);
    EXPECT_EQ(SSL_get_verify_result(client), X509_V_OK);
    EXPECT_EQ(SSL_get_negotiated_group(client), c.group_nid);
    EXPECT_TRUE(send_and_receive(client, srv, "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(send_and_receive(srv, client, std::string(20000, 'x')));  // several records
    const crypto::ProviderStats after = crypto::provider_stats();
    EXPECT_GT(after.digest_inits, before.digest_inits);
    EXPECT_GT(after.kdf_derives, before.kdf_derives);
    EXPECT_GT(after.rand_generates, before.rand_generates);
    // Both directions of application data plus the encrypted handshake messages.
    EXPECT_GE(after.cipher_records, before.cipher_records + 3);
    EXPECT_GT(after.key_generations, before.key_generations);
    EXPECT_GT(after.key_exchanges, before.key_exchanges);
    EXPECT_GT(after.verifications, before.verifications);  // the server's signature
    if (c.version == TLS1_3_VERSION) {
      EXPECT_GT(after.mac_inits, before.mac_inits);
    }

    SSL_free(client);
    SSL_free(srv);
    SSL_CTX_free(cctx);
  }
}

}  // namespace
