// Interface objects leave no secret behind in freed memory. This test binary replaces the global
// allocator: while watching, every block released through operator delete is searched for the
// secrets the test registered (the first 16 bytes of each), and a find is counted; outside a
// watch every released block is zeroed. The library's
// own allocator zeroes every block it releases, so what this catches is a secret that reached
// ordinary heap memory (a std::vector, an object made with new) and was not wiped.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "crypto/api/api.h"
#include "crypto/api/symmetric.h"
#include "crypto/core/mem.h"
#include "crypto/ec/curve_pkey.h"
#include "crypto/evp/evp.h"
#include "emulator/emulator_process.h"
#include "sdk/credential-types/credentials.h"
#include "sdk/credential-types/secret_string.h"
#include "sdk/forgel-http-client/client.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/forgel-types/base64.h"
#include "sdk/forgel-types/body.h"
#include "sdk/sdk-vaultra/client.h"
#include "sdk/sdk-vaultra/serde.h"
#include "sigilon_provider/key_material.h"
#include "support/spawn.h"
#include "vaultra_caching/record.h"
#include "vaultra_caching/store.h"

namespace {

constexpr std::size_t kMaxSecrets = 16;
constexpr std::size_t kProbe = 16;
struct Registry {
  std::uint8_t probes[kMaxSecrets][kProbe];
  std::atomic<std::size_t> count{0};
  std::atomic<bool> watching{false};
  std::atomic<int> found{0};
} g_registry;

void scan(const void* block, std::size_t len) {
  const std::size_t n = g_registry.count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    if (len >= kProbe && memmem(block, len, g_registry.probes[i], kProbe) != nullptr) {
      g_registry.found.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Each block carries its length in a header of `align` bytes (at least 16).
void* allocate(std::size_t n, std::size_t align) {
  if (align < 16) align = 16;
  const std::size_t total = (n + align + align - 1) / align * align;
  auto* base = static_cast<std::uint8_t*>(std::aligned_alloc(align, total));
  if (base == nullptr) return nullptr;
  std::memcpy(base + align - sizeof(std::size_t), &n, sizeof(std::size_t));
  return base + align;
}

void release(void* p, std::size_t align) noexcept {
  if (p == nullptr) return;
  if (align < 16) align = 16;
  auto* base = static_cast<std::uint8_t*>(p) - align;
  std::size_t n = 0;
  std::memcpy(&n, base + align - sizeof(std::size_t), sizeof(std::size_t));
  // Outside a watch the block is zeroed: what the test itself held before watching (its canary
  // texts, the requests that set up a peer) must not show up later in a reused block that the
  // watched code frees without having written all of it.
  if (g_registry.watching.load(std::memory_order_relaxed)) {
    scan(p, n);
  } else {
    std::memset(p, 0, n);
  }
  std::free(base);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n, 16)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 16); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 16); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { release(p, 16); }
void operator delete[](void* p) noexcept { release(p, 16); }
void operator delete(void* p, std::size_t) noexcept { release(p, 16); }
void operator delete[](void* p, std::size_t) noexcept { release(p, 16); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p, 16); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p, 16); }
void operator delete(void* p, std::align_val_t a) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
  release(p, static_cast<std::size_t>(a));
}

namespace crypto::api {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Registers secrets, watches frees while alive, and reports how many freed blocks held one.
class Watch {
 public:
  explicit Watch(std::initializer_list<const std::uint8_t*> secrets) {
    g_registry.count.store(0);
    for (const std::uint8_t* s : secrets) {
      std::memcpy(g_registry.probes[g_registry.count.load()], s, kProbe);
      g_registry.count.fetch_add(1, std::memory_order_release);
    }
    g_registry.found.store(0);
    g_registry.watching.store(true);
  }
  ~Watch() { stop(); }
  int stop() {
    g_registry.watching.store(false);
    return g_registry.found.load();
  }
};

Bytes secret_bytes(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 37 + i * 11 + 1);
  return b;
}

TEST(ApiWipe, TheAllocatorSeesAnUnwipedSecret) {
  const Bytes secret = secret_bytes(32, 1);
  Watch watch({secret.data()});
  { Bytes careless(secret); }  // freed with the secret still in it
  EXPECT_GE(watch.stop(), 1);
}

TEST(ApiWipe, SymmetricObjects) {
  const Bytes key = secret_bytes(32, 2), prk_bytes = secret_bytes(48, 3),
              prf_secret = secret_bytes(48, 4);
  Watch watch({key.data(), prk_bytes.data(), prf_secret.data()});
  {
    auto hmac = HmacKey::create(DigestAlg::kSha256, key);
    ASSERT_TRUE(hmac.has_value());
    auto copy = std::make_unique<HmacKey>(*hmac);
    (void)copy->sign(Bytes{1, 2, 3});
    auto prk = std::make_unique<Prk>(Prk::new_less_safe(DigestAlg::kSha384, prk_bytes));
    Bytes okm(40);
    const Bytes label = {'i'};
    const std::span<const std::uint8_t> info[] = {label};
    ASSERT_TRUE(prk->expand(info, okm).has_value());
    auto out = tls12_prf(DigestAlg::kSha256, prf_secret, Bytes{'l'}, Bytes{'s'}, {}, 64);
    ASSERT_TRUE(out.has_value());
    auto aead = std::make_unique<AeadKey>(*AeadKey::create(AeadKey::Alg::kChaCha20Poly1305, key));
    auto aes = std::make_unique<AesBlockKey>(*AesBlockKey::create(key));
  }
  EXPECT_EQ(watch.stop(), 0);
}

TEST(ApiWipe, AgreementKeys) {
  auto mine = x25519_private_generate();
  auto peer_private = x25519_private_generate();
  ASSERT_TRUE(mine.has_value());
  ASSERT_TRUE(peer_private.has_value());
  // The private halves of both keys, read from the key records.
  const auto* mk = static_cast<const CurveKey*>(mine->get()->key);
  const auto* pk = static_cast<const CurveKey*>(peer_private->get()->key);
  const Bytes mine_private(mk->raw.bytes + 32, mk->raw.bytes + 64);
  const Bytes peer_public(pk->raw.bytes, pk->raw.bytes + 32);
  auto peer = x25519_public_from_bytes(peer_public);
  ASSERT_TRUE(peer.has_value());
  auto first = agree_ephemeral(*mine, *peer);
  ASSERT_TRUE(first.has_value());
  const SecureBuffer shared = *first;
  {
    Watch watch({mine_private.data(), shared.data()});
    {
      auto again = agree_ephemeral(*mine, *peer);  // the shared secret wipes itself on release
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, shared);
    }
    *mine = PKey();  // the last reference: the key record is released
    *peer_private = PKey();
    EXPECT_EQ(watch.stop(), 0);
  }
}

// Derived keys and MACs come back in buffers that wipe themselves: dropping them leaves nothing.
TEST(ApiWipe, DerivedKeysAndMacsWipeThemselves) {
  const Bytes password = secret_bytes(24, 20), salt = {'s', 'a', 'l', 't'},
              prf_secret = secret_bytes(48, 21), hmac_key = secret_bytes(32, 22),
              prk_bytes = secret_bytes(32, 23);
  const std::span<const std::uint8_t> no_info[] = {{}};
  auto derive_all = [&] {
    auto hmac = HmacKey::create(DigestAlg::kSha256, hmac_key);
    auto prk = Prk::new_less_safe(DigestAlg::kSha256, prk_bytes);
    return std::vector<std::expected<SecureBuffer, Unspecified>>{
        pbkdf2(DigestAlg::kSha256, password, salt, 2, 64),
        scrypt(password, salt, 16, 1, 1, 0, 64),
        tls12_prf(DigestAlg::kSha256, prf_secret, Bytes{'l'}, Bytes{'s'}, {}, 64),
        prk.expand(no_info, 64),
        hmac->sign(Bytes{1, 2, 3}),
    };
  };
  // The outputs, kept where the scan does not look (the library's wiping buffers).
  std::vector<SecureBuffer> want;
  for (auto& out : derive_all()) {
    ASSERT_TRUE(out.has_value());
    want.push_back(*out);
  }
  Watch watch({want[0].data(), want[1].data(), want[2].data(), want[3].data(), want[4].data()});
  {
    auto again = derive_all();
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(*again[i], want[i]) << i;
  }
  EXPECT_EQ(watch.stop(), 0);
}

TEST(ApiWipe, Ed25519SeedIsWipedWhenReplaced) {
  const Bytes old_seed = secret_bytes(32, 13), new_seed = secret_bytes(32, 14);
  Watch watch({old_seed.data()});
  {
    auto pair = ed25519_key_pair_from_seed(old_seed);
    ASSERT_TRUE(pair.has_value());
    auto other = ed25519_key_pair_from_seed(new_seed);
    ASSERT_TRUE(other.has_value());
    *pair = std::move(*other);  // the old seed's block is released here
    EXPECT_TRUE(std::equal(pair->seed.begin(), pair->seed.end(), new_seed.begin()));
  }
  EXPECT_EQ(watch.stop(), 0);
}

// The program's secret holders: an assignment replaces the old secret only after wiping it, and
// a holder leaves nothing behind when it dies. Each old value is longer than a short string's
// in-object buffer, so it lives on the heap where the scan sees it.
std::string secret_text(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (seed * 7 + i * 5) % 26);
  return s;
}

const std::uint8_t* probe(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

TEST(SecretHolderWipe, SecretStringAssignmentsWipeTheOldValue) {
  const std::string old_copy = secret_text(40, 1), old_move = secret_text(40, 2),
                    longer = secret_text(90, 3);
  Watch watch({probe(old_copy), probe(old_move)});
  {
    nimbra::SecretString a(std::string_view{old_copy}), b(std::string_view{old_move});
    const nimbra::SecretString replacement(std::string_view{longer});
    a = replacement;  // needs more room: the old block is released
    b = nimbra::SecretString(std::string_view{longer});
    EXPECT_EQ(a.view(), longer);
    EXPECT_EQ(b.view(), longer);
  }
  EXPECT_EQ(watch.stop(), 0);
}

SecureBuffer secure(const std::string& s) { return SecureBuffer(s.begin(), s.end()); }

TEST(SecretHolderWipe, CachedSecretRecordAssignmentsWipeTheOldValue) {
  using nimbra::SecretString;
  using nimbra::caching::BlobDef;
  using nimbra::caching::GetSecretValueOutputDef;
  const std::string text1 = secret_text(40, 4), blob1 = secret_text(48, 5),
                    text2 = secret_text(40, 6), blob2 = secret_text(48, 7),
                    text3 = secret_text(40, 8), fresh_text = secret_text(120, 9),
                    fresh_blob = secret_text(130, 10);
  Watch watch({probe(text1), probe(blob1), probe(text2), probe(blob2), probe(text3)});
  {
    GetSecretValueOutputDef fresh;
    fresh.secret_string = SecretString(std::string_view(fresh_text));
    fresh.secret_binary = BlobDef{secure(fresh_blob)};

    GetSecretValueOutputDef by_copy;
    by_copy.secret_string = SecretString(std::string_view(text1));
    by_copy.secret_binary = BlobDef{secure(blob1)};
    by_copy = fresh;  // longer values: the old blocks are released
    EXPECT_EQ(by_copy.secret_string, fresh_text);
    EXPECT_EQ(by_copy.secret_binary->inner, secure(fresh_blob));

    GetSecretValueOutputDef by_move;
    by_move.secret_string = SecretString(std::string_view(text2));
    by_move.secret_binary = BlobDef{secure(blob2)};
    by_move = GetSecretValueOutputDef(fresh);
    EXPECT_EQ(by_move.secret_string, fresh_text);

    // A record with no secret after the assignment must not keep the old one either.
    GetSecretValueOutputDef emptied;
    emptied.secret_string = SecretString(std::string_view(text3));
    emptied = GetSecretValueOutputDef();
    EXPECT_FALSE(emptied.secret_string.has_value());

    // Moved into a holder that then dies: the holder wipes what it took.
    auto held = std::make_unique<GetSecretValueOutputDef>(std::move(fresh));
    EXPECT_EQ(held->secret_string, fresh_text);
  }
  EXPECT_EQ(watch.stop(), 0);
}

// The agent's answer body for a cached secret: rendering it leaves no partial copy behind (no
// growing buffer, no escaped or encoded temporary), so wiping the answer once sent and the record
// once dropped leaves nothing of the secret in freed memory.
TEST(SecretHolderWipe, AnswerBodyRenderingLeavesNoCopies) {
  using nimbra::caching::BlobDef;
  using nimbra::caching::CachedSecret;
  using nimbra::caching::GetSecretValueOutputDef;
  // Escapes come after the probed prefix, many of them, so an escaping copy would have to grow.
  std::string text = secret_text(40, 11);
  for (int i = 0; i < 200; ++i) text += "\"\n\x01\\";
  const std::string blob = secret_text(300, 12);
  const std::string b64 = forgel::base64::encode(std::string_view(blob));
  Watch watch({probe(text), probe(blob), probe(b64)});
  {
    GetSecretValueOutputDef record;
    record.qrn = "qrn:vaultra:secret:answer-body";
    record.secret_string = nimbra::SecretString(std::string_view(text));
    record.secret_binary = BlobDef{secure(blob)};
    record.version_stages = std::vector<std::string>{"CURRENT"};
    auto cached = std::make_shared<const CachedSecret>(std::move(record));
    std::string body = cached->json();
    EXPECT_NE(body.find(b64), std::string::npos);
    EXPECT_NE(body.find(R"(\"\n\u0001\\)"), std::string::npos);
    nimbra::SecretString::wipe(body);  // what the agent does once the answer is sent
  }
  EXPECT_EQ(watch.stop(), 0);
}

// The certificate automation's key decryption: the derived key, the decrypted PrivateKeyInfo and
// the PEM text made from it leave nothing behind once dropped.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<std::uint8_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SecretHolderWipe, DecryptedPrivateKeyLeavesNoCopies) {
  const std::string password = "export-passphrase-0123456789";
  const Bytes secret = secret_bytes(48, 30), salt = secret_bytes(8, 31), iv = secret_bytes(16, 32);
  // PrivateKeyInfo: version 0, an EC key algorithm, the key octets (from offset 18).
  const Bytes info =
      tlv(0x30, cat({{0x02, 0x01, 0x00},
                     tlv(0x30, {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}),
                     tlv(0x04, secret)}));
  const std::span<const std::uint8_t> pass(reinterpret_cast<const std::uint8_t*>(password.data()),
                                           password.size());
  auto key = pbkdf2(DigestAlg::kSha256, pass, salt, 2, 32);
  ASSERT_TRUE(key.has_value());
  Bytes padded = info;
  const std::size_t pad = 16 - info.size() % 16;
  padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
  Bytes sealed(padded.size());
  ASSERT_TRUE(
      aes_cbc_encrypt(*key, std::span<const std::uint8_t, 16>(iv.data(), 16), padded, sealed));
  // PBES2 with PBKDF2 (2 iterations of HMAC-SHA256) and AES-256-CBC.
  const Bytes pbkdf2_params = tlv(
      0x30,
      cat({tlv(0x04, salt),
           {0x02, 0x01, 0x02},
           tlv(0x30, {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09, 0x05, 0x00})}));
  const Bytes pbes2 = tlv(
      0x30, cat({tlv(0x30, cat({{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C},
                                pbkdf2_params})),
                 tlv(0x30, cat({{0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A},
                                tlv(0x04, iv)}))}));
  const Bytes epki = tlv(
      0x30, cat({tlv(0x30, cat({{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D},
                                pbes2})),
                 tlv(0x04, sealed)}));
  const std::string pem = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + forgel::base64::encode(epki) +
                          "\n-----END ENCRYPTED PRIVATE KEY-----\n";
  // The key octets inside the PEM text the refresh writes (base64 of whole groups from 18).
  const std::string key_text = forgel::base64::encode(info).substr(24, 16);

  Watch watch({secret.data(), key->data(), probe(key_text)});
  {
    auto der = keystead::sigilon::decrypt_private_key_pem(pem, password);
    ASSERT_TRUE(der.has_value()) << der.error().text();
    EXPECT_TRUE(std::equal(der->begin(), der->end(), info.begin(), info.end()));
    keystead::sigilon::ExportedCertificate exported;
    exported.certificate = "certificate";
    exported.certificate_chain = "chain";
    exported.private_key = nimbra::SecretString(std::string_view(pem));
    auto material =
        keystead::sigilon::certificate_material_from_export(std::move(exported), password);
    ASSERT_TRUE(material.has_value()) << material.error().text();
    EXPECT_NE(material->private_key.view().find(key_text), std::string_view::npos);
  }
  EXPECT_EQ(watch.stop(), 0);
}

// A secret value's answer as the SDK reads it: the HTTP client's chunks and the body joined from
// them wipe themselves once the last share goes, and the readers leave no plain copy (the
// unescaped text, the decoded bytes) behind.
TEST(SecretHolderWipe, SdkResponseBytesAreWipedAfterUse) {
  const std::string text = secret_text(40, 16);
  const std::string blob = secret_text(64, 17);
  const std::string b64 = forgel::base64::encode(std::string_view(blob));
  // Escapes after the probed prefix make the reader unescape into a copy of its own.
  const std::string json = R"({"Name":"db","SecretString":")" + text + R"(\n\"tail\"",)" +
                           R"("SecretBinary":")" + b64 + R"("})";
  const auto raw = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()),
                                                 json.size());
  const std::string want_text = text + "\n\"tail\"";
  const SecureBuffer want_blob = secure(blob);
  // A binary value whose last group does not decode: what was decoded before it goes too.
  const std::string cut_blob = secret_text(48, 18);
  const std::string broken =
      R"({"SecretBinary":")" + forgel::base64::encode(std::string_view(cut_blob)) + R"(AB!="})";
  // A text value whose escape after the copy began is malformed: the half-built copy goes too.
  const std::string cut_text = secret_text(40, 19);
  const std::string broken_text = R"({"SecretString":")" + cut_text + R"(\n\q"})";
  Watch watch({probe(text), probe(blob), probe(b64), probe(cut_blob), probe(cut_text)});
  {
    forgel::AggregatedBytes collected;
    collected.push(forgel::Bytes::copy_wiped_on_release(raw.first(30)));
    collected.push(forgel::Bytes::copy_wiped_on_release(raw.subspan(30)));
    const forgel::SdkBody body = forgel::SdkBody::from_bytes(std::move(collected).into_bytes());
    auto out = nimbra::vaultra::read_get_secret_value_output(forgel::Headers(),
                                                             body.bytes()->as_string_view());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->secret_string, want_text);
    EXPECT_EQ(*out->secret_binary, want_blob);
    EXPECT_FALSE(nimbra::vaultra::read_get_secret_value_output(forgel::Headers(), broken));
    EXPECT_FALSE(nimbra::vaultra::read_get_secret_value_output(forgel::Headers(), broken_text));
  }
  EXPECT_EQ(watch.stop(), 0);
}

// A signed service call: the session token travels in a request header, the secret key makes the
// signing key and through it the authorization header, and both are copied for every attempt
// (here two: the first answer is a server error). Once the client and the call are gone, no copy
// of either is left in freed memory: not the request's headers of either attempt, not the
// instructions of the signing, not the request head written to the connection.
TEST(SecretHolderWipe, SignedServiceCallWithARetryLeavesNoCopies) {
  auto emu = keystead::testing::Emulator::start();
  ASSERT_TRUE(emu) << emu.error();
  const std::string access_key = "NKSAWIPECANARY000001";
  const std::string secret_key = "canary/secret/key+" + secret_text(30, 20);
  const std::string token = "canary-session-token-" + secret_text(180, 21);
  (*emu)->merge_fixtures(R"({"credentials":[{"access_key_id":")" + access_key +
                         R"(","secret_access_key":")" + secret_key + R"(","session_token":")" +
                         token + R"(","account_id":"123456789012"}]})");
  (*emu)->add_fault(R"({"operation":"vaultra.GetSecretValue","kind":"status","status":500,)"
                    R"("body":"{}","times":1})");
  // The provider's copies are made before the watch: the test's own plain texts are not the
  // program's to wipe.
  std::optional<nimbra::SharedCredentialsProvider> provider =
      nimbra::SharedCredentialsProvider::from_credentials(
          nimbra::Credentials(access_key, secret_key, token, std::nullopt, "wipe"));
  const std::string url = (*emu)->url(), region = (*emu)->region();
  Watch watch({probe(secret_key), probe(token)});
  {
    auto b = nimbra::vaultra::config_builder();
    b.set_http_client(
        forgel::http::HttpClientBuilder().build_https(forgel::BehaviorVersion::latest()));
    b.set_endpoint_url(url);
    b.set_region(nimbra::types::Region(region));
    b.set_behavior_version(forgel::BehaviorVersion::latest());
    b.set_credentials_provider(*provider);
    forgel::RetryConfig retry = forgel::RetryConfig::standard();
    retry.initial_backoff = std::chrono::milliseconds(5);
    b.set_retry_config(retry);
    auto client = nimbra::vaultra::Client::from_conf(std::move(b).build());
    ASSERT_TRUE(client.has_value());
    boost::asio::io_context io;
    auto sending = client->get_secret_value().secret_id("app/db").send();
    std::optional<decltype(sending)::value_type> out;
    keystead::test_support::spawn_into(io, std::move(sending), out);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!out && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->has_value());
    provider.reset();
  }
  EXPECT_EQ(watch.stop(), 0);
  // Both attempts reached the emulator, signed with the canary credentials and accepted.
  const std::string log = (*emu)->requests("vaultra.GetSecretValue");
  EXPECT_NE(log.find(R"("status": 500)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("valid": true)"), std::string::npos) << log;
  EXPECT_NE(log.find(access_key), std::string::npos);
}

}  // namespace
}  // namespace crypto::api
