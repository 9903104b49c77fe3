/*
 * Builds the interface's symmetric primitives on the library's lower-level calls: digests, HMAC,
 * HKDF, the TLS 1.2 PRF, AEAD, PBKDF2, scrypt, AES-CBC and single-block AES. Digest identifiers
 * become library methods through the shared digest table, and an identifier with no row or no
 * method ends the process through fatal_error instead of returning an error. Objects own heap
 * contexts that their destructors release, wiping the HMAC ones. The move constructors shown leave
 * the source with a null context, which the methods check. Many failure paths clear the library's
 * error queue, and several wipe partly written output, before returning Unspecified.
 */
#include "crypto/api/symmetric.h"

#include <cstring>
#include <new>
#include <string>

#include "crypto/aes/aes.h"
#include "crypto/api/internal/digest_table.h"
#include "crypto/cipher/aead.h"
#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"
#include "crypto/digest/digest.h"
#include "crypto/digest/sha.h"
#include "crypto/hkdf/hkdf.h"
#include "crypto/hmac/hmac.h"
#include "crypto/kdf/kdf.h"

namespace crypto::api {

namespace {

// The table's entry of an identifier; an identifier that is none, or a getter that yields
// nothing, cannot happen.
const internal::DigestEntry& entry(DigestAlg alg) {
  const internal::DigestEntry* e = internal::digest_entry(alg);
  // Only a value past the table's end reaches this, for example static_cast<DigestAlg>(9).
  if (e == nullptr) fatal_error("Digest algorithm not found: unknown identifier");
  return *e;
}

const DigestMethod* method(DigestAlg alg) {
  const internal::DigestEntry& e = entry(alg);
  const DigestMethod* md = e.md();
  if (md == nullptr) {
    // The message is kept in a per-thread static string, so the pointer handed to fatal_error
    // still points at live text when it is used.
    static thread_local std::string message;
    message = std::string("Digest algorithm not found: ") + e.name;
    fatal_error(message.c_str());
  }
  return md;
}

DigestCtx* new_digest_ctx() {
  auto* ctx = static_cast<DigestCtx*>(mem_alloc(sizeof(DigestCtx)));
  // Allocation failure is fatal, so callers never see a null digest context. It is initialised
  // before anything uses it.
  if (ctx == nullptr) fatal_error("DigestContext allocation failed");
  digest_ctx_init(ctx);
  return ctx;
}

void free_digest_ctx(void* p) {
  // A null pointer is accepted here because moved-from objects hold null.
  if (p == nullptr) return;
  digest_ctx_cleanup(static_cast<DigestCtx*>(p));
  mem_free(p);
}

HmacCtx* new_hmac_ctx() {
  // The memory is zeroed and then initialised. Unlike the digest helper, this one returns null to
  // its caller: create turns that into an error, while the copy paths treat it as fatal.
  auto* ctx = static_cast<HmacCtx*>(mem_zalloc(sizeof(HmacCtx)));
  if (ctx != nullptr) hmac_ctx_init(ctx);
  return ctx;
}

void free_hmac_ctx(void* p) {
  if (p == nullptr) return;
  // The whole context, which holds state derived from the key, is wiped before the memory goes
  // back.
  mem_cleanse(p, sizeof(HmacCtx));
  mem_free(p);
}

// Holds both key expansions, so AesBlockKey expands its key once, in create.
struct AesSchedules {
  AesKey enc;
  AesKey dec;
};

}  // namespace

const char* digest_alg_name(DigestAlg alg) noexcept { return entry(alg).name; }

// Both sizes come from the library method, so an identifier without a method is fatal here too.
std::size_t digest_output_len(DigestAlg alg) noexcept { return method(alg)->md_size; }

std::size_t digest_block_len(DigestAlg alg) noexcept { return method(alg)->block_size; }

std::vector<std::uint8_t> digest(DigestAlg alg, std::span<const std::uint8_t> data) noexcept {
  const DigestMethod* md = method(alg);
  // The buffer is sized from the method, for example 32 bytes for kSha256, and a failed hash is
  // fatal, so the result always has that size.
  std::vector<std::uint8_t> out(md->md_size);
  unsigned len = 0;
  if (digest_oneshot(data.data(), data.size(), out.data(), &len, md) != 1) {
    fatal_error("one-shot digest failed");
  }
  return out;
}

std::expected<void, Unspecified> digest_into(DigestAlg alg, std::span<const std::uint8_t> data,
                                             std::span<std::uint8_t> out) noexcept {
  const DigestMethod* md = method(alg);
  unsigned len = 0;
  // The output must be exactly the digest length. A 32-byte span given for kSha384, which needs
  // 48, is wiped and refused before any hashing.
  if (out.size() != md->md_size ||
      digest_oneshot(data.data(), data.size(), out.data(), &len, md) != 1) {
    if (!out.empty()) mem_cleanse(out.data(), out.size());
    return std::unexpected(Unspecified{});
  }
  return {};
}

// These fixed-size helpers skip the table. The SHA-1 state holds words derived from the data, so
// it is wiped after use.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) noexcept {
  std::array<std::uint8_t, 32> out;
  sha256_oneshot(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data) noexcept {
  std::array<std::uint8_t, 20> out;
  Sha1State st;
  sha1_init(&st);
  sha1_update(&st, data.data(), data.size());
  sha1_final(out.data(), &st);
  mem_cleanse(&st, sizeof st);
  return out;
}

// ---- DigestContext ------------------------------------------------------------------------------

DigestContext::DigestContext(DigestAlg alg) noexcept : alg_(alg), ctx_(new_digest_ctx()) {
  // Failure to initialise is fatal, so a constructed context is always ready for update.
  if (digest_init_ex(static_cast<DigestCtx*>(ctx_), method(alg)) != 1) {
    fatal_error("DigestContext initialisation failed");
  }
}

DigestContext::DigestContext(const DigestContext& other) noexcept
    : alg_(other.alg_), ctx_(new_digest_ctx()) {
  // The copy gets its own context holding the running state, so both copies can go on hashing
  // independently, for example to take a digest of a prefix and keep hashing.
  if (EVP_MD_CTX_copy(static_cast<DigestCtx*>(ctx_), static_cast<const DigestCtx*>(other.ctx_)) !=
      1) {
    fatal_error("Unable to clone DigestContext: EVP_MD_CTX_copy failed");
  }
}

DigestContext::DigestContext(DigestContext&& other) noexcept : alg_(other.alg_), ctx_(other.ctx_) {
  other.ctx_ = nullptr;
}

DigestContext::~DigestContext() { free_digest_ctx(ctx_); }

void DigestContext::update(std::span<const std::uint8_t> data) noexcept {
  // Updating a moved-from context does nothing.
  if (ctx_ == nullptr) return;
  digest_update(static_cast<DigestCtx*>(ctx_), data.data(), data.size());
}

std::vector<std::uint8_t> DigestContext::finish() noexcept {
  std::vector<std::uint8_t> out(method(alg_)->md_size);
  unsigned len = 0;
  // A moved-from context makes finish fatal. The result is trimmed to the length the library
  // reports.
  if (ctx_ == nullptr || digest_final_ex(static_cast<DigestCtx*>(ctx_), out.data(), &len) != 1) {
    fatal_error("DigestContext finish failed");
  }
  out.resize(len);
  return out;
}

// ---- HmacKey ------------------------------------------------------------------------------------

std::expected<HmacKey, Unspecified> HmacKey::create(DigestAlg alg,
                                                    std::span<const std::uint8_t> key) noexcept {
  HmacCtx* ctx = new_hmac_ctx();
  // On a null context or a failed key setup, the context is freed (the free helper accepts null),
  // the error queue is cleared and an error is returned.
  if (ctx == nullptr || hmac_init_ex(ctx, key.data(), key.size(), method(alg)) != 1) {
    free_hmac_ctx(ctx);
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  return HmacKey(alg, ctx);
}

HmacKey::HmacKey(const HmacKey& other) noexcept : alg_(other.alg_), ctx_(new_hmac_ctx()) {
  // A failed allocation or copy is fatal, so a copied key always holds usable state.
  if (ctx_ == nullptr ||
      hmac_ctx_copy(static_cast<HmacCtx*>(ctx_), static_cast<const HmacCtx*>(other.ctx_)) != 1) {
    fatal_error("Unable to clone LcHmacCtx");
  }
}

HmacKey::HmacKey(HmacKey&& other) noexcept : alg_(other.alg_), ctx_(other.ctx_) {
  other.ctx_ = nullptr;
}

HmacKey::~HmacKey() { free_hmac_ctx(ctx_); }

SecureBuffer HmacKey::sign(std::span<const std::uint8_t> data) const noexcept {
  // A working copy keeps the key's context at its keyed state.
  HmacCtx* work = new_hmac_ctx();
  if (work == nullptr || hmac_ctx_copy(work, static_cast<const HmacCtx*>(ctx_)) != 1) {
    fatal_error("Unable to clone LcHmacCtx");
  }
  // The tag is a SecureBuffer, so it is wiped when released; its size comes from the method, for
  // example 64 bytes for SHA-512.
  SecureBuffer out(method(alg_)->md_size);
  unsigned len = 0;
  // A null key and a null method restart the copied context at the stored key, so the key is never
  // needed again after create.
  const bool ok = hmac_init_ex(work, nullptr, 0, nullptr) == 1 &&
                  HMAC_Update(work, data.data(), data.size()) == 1 &&
                  HMAC_Final(work, out.data(), &len) == 1;
  // The working context is wiped and freed before the result is checked.
  free_hmac_ctx(work);
  if (!ok) fatal_error("HMAC failed");
  out.resize(len);
  return out;
}

std::expected<void, Unspecified> hmac_sign_into(DigestAlg alg, std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> data,
                                                std::span<std::uint8_t> out) noexcept {
  // A one-shot MAC on a stack context. The output must be exactly the digest length, and the
  // length written is checked again against it.
  const DigestMethod* md = method(alg);
  HmacCtx ctx;
  hmac_ctx_init(&ctx);
  unsigned len = 0;
  const bool ok = out.size() == md->md_size &&
                  hmac_init_ex(&ctx, key.data(), key.size(), md) == 1 &&
                  HMAC_Update(&ctx, data.data(), data.size()) == 1 &&
                  HMAC_Final(&ctx, out.data(), &len) == 1 && len == out.size();
  // The stack context is wiped on every path before returning, and a failed or mis-sized output is
  // wiped as well.
  hmac_ctx_cleanse(&ctx);
  if (!ok) {
    cleanse(out.data(), out.size());
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  return {};
}

// Each context made from a key works on its own copy, so several streams can run from one HmacKey.
HmacContext::HmacContext(const HmacKey& key) noexcept : alg_(key.alg_), ctx_(new_hmac_ctx()) {
  // A copy of the keyed state, restarted at the key (the copy may hold a finished MAC).
  if (ctx_ == nullptr ||
      hmac_ctx_copy(static_cast<HmacCtx*>(ctx_), static_cast<const HmacCtx*>(key.ctx_)) != 1 ||
      hmac_init_ex(static_cast<HmacCtx*>(ctx_), nullptr, 0, nullptr) != 1) {
    fatal_error("Unable to clone LcHmacCtx");
  }
}

HmacContext::HmacContext(const HmacContext& other) noexcept
    : alg_(other.alg_), ctx_(new_hmac_ctx()) {
  // Copying a moved-from context is fatal.
  if (ctx_ == nullptr || other.ctx_ == nullptr ||
      hmac_ctx_copy(static_cast<HmacCtx*>(ctx_), static_cast<const HmacCtx*>(other.ctx_)) != 1) {
    fatal_error("Unable to clone LcHmacCtx");
  }
}

HmacContext::~HmacContext() { free_hmac_ctx(ctx_); }

void HmacContext::update(std::span<const std::uint8_t> data) noexcept {
  // Data given to a moved-from context is dropped without notice.
  if (ctx_ != nullptr) HMAC_Update(static_cast<HmacCtx*>(ctx_), data.data(), data.size());
}

std::expected<void, Unspecified> HmacContext::finish(std::span<std::uint8_t> out) noexcept {
  unsigned len = 0;
  // The output span must be exactly the digest length, for example 32 bytes for SHA-256. Anything
  // else, or a null context, wipes the span and fails.
  const bool ok = ctx_ != nullptr && out.size() == method(alg_)->md_size &&
                  HMAC_Final(static_cast<HmacCtx*>(ctx_), out.data(), &len) == 1 &&
                  len == out.size();
  if (!ok) {
    if (!out.empty()) cleanse(out.data(), out.size());
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  return {};
}

bool HmacKey::verify(std::span<const std::uint8_t> data,
                     std::span<const std::uint8_t> tag) const noexcept {
  // The tag is recomputed and the two are compared in constant time. A tag of a different length
  // fails before the comparison, so the comparison never reads past either buffer.
  const SecureBuffer mac = sign(data);
  return tag.size() == mac.size() && mem_ct_compare(mac.data(), tag.data(), mac.size()) == 0;
}

// ---- HKDF and the TLS 1.2 PRF -------------------------------------------------------------------

Prk Prk::new_less_safe(DigestAlg alg, std::span<const std::uint8_t> prk) noexcept {
  // 64 bytes is the largest output in the table, from SHA-512 and SHA3-512; a longer key is fatal.
  if (prk.size() > 64) fatal_error("Prk length limit exceeded.");
  Prk p;
  p.alg_ = alg;
  // The copy is skipped for an empty key, so a possibly null data pointer never reaches memcpy.
  if (!prk.empty()) std::memcpy(p.key_.data(), prk.data(), prk.size());
  p.key_len_ = prk.size();
  return p;
}

std::expected<Prk, Unspecified> Prk::extract(DigestAlg alg, std::span<const std::uint8_t> salt,
                                             std::span<const std::uint8_t> ikm) noexcept {
  Prk p;
  p.alg_ = alg;
  // On success the PRK length becomes the digest length, for example 48 for SHA-384.
  if (hkdf_extract(p.key_.data(), &p.key_len_, method(alg), ikm.data(), ikm.size(), salt.data(),
                   salt.size()) != 1) {
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  return p;
}

// The whole key array is wiped, whatever key_len_ is.
Prk::~Prk() { mem_cleanse(key_.data(), key_.size()); }

std::expected<void, Unspecified> Prk::expand(std::span<const std::span<const std::uint8_t>> info,
                                             std::span<std::uint8_t> out) const noexcept {
  std::vector<std::uint8_t> joined;
  // The info pieces are joined into one buffer because hkdf_expand takes a single info input;
  // {"ab", "cd"} is expanded as "abcd".
  for (const auto& piece : info) joined.insert(joined.end(), piece.begin(), piece.end());
  const int ok = hkdf_expand(out.data(), out.size(), method(alg_), key_.data(), key_len_,
                             joined.data(), joined.size());
  if (ok != 1) {
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  return {};
}

std::expected<SecureBuffer, Unspecified> Prk::expand(
    std::span<const std::span<const std::uint8_t>> info, std::size_t out_len) const noexcept {
  // This overload allocates a SecureBuffer of out_len bytes and fills it through the span
  // overload; on failure the buffer is released, which wipes it.
  SecureBuffer out(out_len);
  if (!expand(info, std::span<std::uint8_t>(out))) return std::unexpected(Unspecified{});
  return out;
}

std::expected<void, Unspecified> hkdf_extract_into(DigestAlg alg,
                                                   std::span<const std::uint8_t> salt,
                                                   std::span<const std::uint8_t> ikm,
                                                   std::span<std::uint8_t> out) noexcept {
  const DigestMethod* md = method(alg);
  std::size_t len = 0;
  // The output must be exactly the digest length, and the PRK length the library reports must
  // match it too.
  if (out.size() != md->md_size ||
      hkdf_extract(out.data(), &len, md, ikm.data(), ikm.size(), salt.data(), salt.size()) != 1 ||
      len != out.size()) {
    if (!out.empty()) cleanse(out.data(), out.size());
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  return {};
}

std::expected<SecureBuffer, Unspecified> tls12_prf(DigestAlg alg,
                                                   std::span<const std::uint8_t> secret,
                                                   std::span<const std::uint8_t> label,
                                                   std::span<const std::uint8_t> seed1,
                                                   std::span<const std::uint8_t> seed2,
                                                   std::size_t out_len) noexcept {
  // A zero-length request is refused before any work, and the output starts zero-filled.
  if (out_len == 0) return std::unexpected(Unspecified{});
  SecureBuffer out(out_len, 0);
  // The interface's own copy of the secret, wiped with its release.
  const SecureBuffer copy(secret.begin(), secret.end());
  const int ok =
      tls1_prf_derive(method(alg), out.data(), out.size(), copy.data(), copy.size(), label.data(),
                      label.size(), seed1.data(), seed1.size(), seed2.data(), seed2.size());
  if (ok != 1) {
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  return out;
}

// ---- AEAD ---------------------------------------------------------------------------------------

namespace {

// A negative direction means a direction-free AEAD context; otherwise the TLS direction is passed
// through. The tag length is always kTagLen, and a failed init frees the context.
std::expected<void*, Unspecified> new_aead(const AeadMethod* m, std::span<const std::uint8_t> key,
                                           int direction) {
  AeadCtx* ctx = aead_ctx_new();
  if (ctx == nullptr) return std::unexpected(Unspecified{});
  aead_ctx_zero(ctx);
  const int ok =
      direction < 0 ? aead_ctx_init(ctx, m, key.data(), key.size(), AeadKey::kTagLen)
                    : aead_ctx_init_with_direction(ctx, m, key.data(), key.size(), AeadKey::kTagLen,
                                                   static_cast<AeadDirection>(direction));
  if (ok != 1) {
    aead_ctx_free(ctx);
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  return ctx;
}

}  // namespace

std::expected<AeadKey, Unspecified> AeadKey::create(Alg alg,
                                                    std::span<const std::uint8_t> key) noexcept {
  const AeadMethod* m = nullptr;
  std::size_t len = 0;
  // Key lengths are fixed per algorithm: 16 bytes for AES-128-GCM, 32 bytes for AES-256-GCM and
  // ChaCha20-Poly1305. A 24-byte key is refused for every algorithm.
  switch (alg) {
    case Alg::kAes128Gcm:
      m = aead_aes_128_gcm();
      len = 16;
      break;
    case Alg::kAes256Gcm:
      m = aead_aes_256_gcm();
      len = 32;
      break;
    case Alg::kChaCha20Poly1305:
      m = aead_chacha20_poly1305();
      len = 32;
      break;
  }
  if (key.size() != len) return std::unexpected(Unspecified{});
  auto ctx = new_aead(m, key, -1);
  if (!ctx) return std::unexpected(ctx.error());
  return AeadKey(*ctx);
}

std::expected<AeadKey, Unspecified> AeadKey::tls_record(
    Alg alg, TlsVersion version, Direction direction, std::span<const std::uint8_t> key) noexcept {
  const bool tls13 = version == TlsVersion::kTls13;
  const AeadMethod* m = nullptr;
  // Only the AES-GCM algorithms have TLS record variants; ChaCha20-Poly1305, or a key whose length
  // does not fit the algorithm, is refused. The version picks the TLS 1.3 or TLS 1.2 method.
  if (alg == Alg::kAes128Gcm && key.size() == 16) {
    m = tls13 ? aead_aes_128_gcm_tls13() : aead_aes_128_gcm_tls12();
  } else if (alg == Alg::kAes256Gcm && key.size() == 32) {
    m = tls13 ? aead_aes_256_gcm_tls13() : aead_aes_256_gcm_tls12();
  } else {
    return std::unexpected(Unspecified{});
  }
  auto ctx =
      new_aead(m, key, direction == Direction::kSeal ? AEAD_DIRECTION_SEAL : AEAD_DIRECTION_OPEN);
  if (!ctx) return std::unexpected(ctx.error());
  return AeadKey(*ctx);
}

AeadKey::~AeadKey() {
  if (ctx_ != nullptr) aead_ctx_free(static_cast<AeadCtx*>(ctx_));
}

std::expected<std::array<std::uint8_t, AeadKey::kTagLen>, Unspecified> AeadKey::seal_in_place(
    std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> ad,
    std::span<std::uint8_t> in_out) noexcept {
  std::array<std::uint8_t, kTagLen> tag{};
  std::size_t tag_len = 0;
  // The ciphertext overwrites the plaintext and the tag comes back separately. A tag of any length
  // other than kTagLen counts as failure.
  if (ctx_ == nullptr ||
      aead_seal_scatter(static_cast<AeadCtx*>(ctx_), in_out.data(), tag.data(), &tag_len,
                        tag.size(), nonce.data(), nonce.size(), in_out.data(), in_out.size(),
                        nullptr, 0, ad.data(), ad.size()) != 1 ||
      tag_len != kTagLen) {
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  return tag;
}

std::expected<void, Unspecified> AeadKey::open_in_place(
    std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> ad,
    std::span<std::uint8_t> in_out, std::span<const std::uint8_t> tag) const noexcept {
  // The ciphertext is decrypted in place against a separate tag.
  if (ctx_ == nullptr || aead_open_gather(static_cast<const AeadCtx*>(ctx_), in_out.data(),
                                          nonce.data(), nonce.size(), in_out.data(), in_out.size(),
                                          tag.data(), tag.size(), ad.data(), ad.size()) != 1) {
    // On failure the buffer is wiped, so no unauthenticated plaintext is left for the caller.
    if (!in_out.empty()) mem_cleanse(in_out.data(), in_out.size());
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  return {};
}

// ---- AES block keys -----------------------------------------------------------------------------

std::expected<void, Unspecified> pbkdf2(DigestAlg alg, std::span<const std::uint8_t> password,
                                        std::span<const std::uint8_t> salt,
                                        std::uint64_t iterations,
                                        std::span<std::uint8_t> out) noexcept {
  // Only SHA-1 through SHA-512, values 0 to 4, are accepted. Values 5 to 8, SHA512_256 and the
  // SHA3 digests, wipe the output and fail.
  if (static_cast<std::size_t>(alg) > static_cast<std::size_t>(DigestAlg::kSha512)) {
    cleanse(out.data(), out.size());
    return std::unexpected(Unspecified{});
  }
  if (pbkdf2_hmac(method(alg), password.data(), password.size(), salt.data(), salt.size(),
                  iterations, out.data(), out.size()) != 1) {
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  return {};
}

std::expected<void, Unspecified> scrypt(std::span<const std::uint8_t> password,
                                        std::span<const std::uint8_t> salt, std::uint64_t n,
                                        std::uint64_t r, std::uint64_t p, std::uint64_t max_memory,
                                        std::span<std::uint8_t> out) noexcept {
  // The cost parameters and the memory cap are passed through unchecked; rejecting bad values is
  // left to scrypt_derive.
  if (scrypt_derive(password.data(), password.size(), salt.data(), salt.size(), n, r, p, max_memory,
                    out.data(), out.size()) != 1) {
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  return {};
}

std::expected<SecureBuffer, Unspecified> pbkdf2(DigestAlg alg,
                                                std::span<const std::uint8_t> password,
                                                std::span<const std::uint8_t> salt,
                                                std::uint64_t iterations,
                                                std::size_t out_len) noexcept {
  // The output is a SecureBuffer, so if the derivation fails it is wiped when released.
  SecureBuffer out(out_len);
  if (!pbkdf2(alg, password, salt, iterations, std::span<std::uint8_t>(out)))
    return std::unexpected(Unspecified{});
  return out;
}

std::expected<SecureBuffer, Unspecified> scrypt(std::span<const std::uint8_t> password,
                                                std::span<const std::uint8_t> salt, std::uint64_t n,
                                                std::uint64_t r, std::uint64_t p,
                                                std::uint64_t max_memory,
                                                std::size_t out_len) noexcept {
  // As with pbkdf2, a failed derivation releases the buffer, which wipes it.
  SecureBuffer out(out_len);
  if (!scrypt(password, salt, n, r, p, max_memory, std::span<std::uint8_t>(out)))
    return std::unexpected(Unspecified{});
  return out;
}

namespace {

std::expected<void, Unspecified> aes_cbc(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t, 16> iv,
                                         std::span<const std::uint8_t> in,
                                         std::span<std::uint8_t> out, bool encrypt) {
  // Keys of 16, 24 or 32 bytes are accepted, the input must be whole 16-byte blocks, and the
  // output must be exactly as long as the input. A 20-byte input is refused.
  if ((key.size() != 16 && key.size() != 24 && key.size() != 32) || in.size() % 16 != 0 ||
      out.size() != in.size())
    return std::unexpected(Unspecified{});
  // Empty input succeeds without expanding the key.
  if (in.empty()) return {};
  AesKey schedule;
  const auto bits = static_cast<unsigned>(key.size() * 8);
  if ((encrypt ? aes_set_encrypt_key(key.data(), bits, &schedule)
               : aes_set_decrypt_key(key.data(), bits, &schedule)) != 0) {
    cleanse(&schedule, sizeof schedule);
    return std::unexpected(Unspecified{});
  }
  // The IV is copied into a local chain buffer because aes_cbc_crypt updates its IV argument as it
  // goes, and the caller's IV span is read-only.
  std::uint8_t chain[16];
  std::memcpy(chain, iv.data(), sizeof chain);
  aes_cbc_crypt(in.data(), out.data(), in.size(), &schedule, chain,
                encrypt ? AES_ENCRYPT : AES_DECRYPT);
  // The key schedule and the final chain value are wiped before returning.
  cleanse(&schedule, sizeof schedule);
  cleanse(chain, sizeof chain);
  return {};
}

}  // namespace

std::expected<void, Unspecified> aes_cbc_decrypt(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t, 16> iv,
                                                 std::span<const std::uint8_t> in,
                                                 std::span<std::uint8_t> out) noexcept {
  return aes_cbc(key, iv, in, out, false);
}

std::expected<void, Unspecified> aes_cbc_encrypt(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t, 16> iv,
                                                 std::span<const std::uint8_t> in,
                                                 std::span<std::uint8_t> out) noexcept {
  return aes_cbc(key, iv, in, out, true);
}

std::expected<AesBlockKey, Unspecified> AesBlockKey::create(
    std::span<const std::uint8_t> key) noexcept {
  // Only 16- and 32-byte keys are accepted; unlike CBC, a 24-byte key is refused.
  if (key.size() != 16 && key.size() != 32) return std::unexpected(Unspecified{});
  // The zeroed allocation holds both schedules, so each block call needs no key expansion.
  auto* s = static_cast<AesSchedules*>(mem_zalloc(sizeof(AesSchedules)));
  if (s == nullptr) return std::unexpected(Unspecified{});
  const auto bits = static_cast<unsigned>(key.size() * 8);
  if (aes_set_encrypt_key(key.data(), bits, &s->enc) != 0 ||
      aes_set_decrypt_key(key.data(), bits, &s->dec) != 0) {
    mem_free(s);  // zeroed on release
    return std::unexpected(Unspecified{});
  }
  return AesBlockKey(s);
}

AesBlockKey::~AesBlockKey() {
  if (schedules_ != nullptr) mem_free(schedules_);  // the allocator zeroes the schedules
}

void AesBlockKey::encrypt_block(std::span<std::uint8_t, 16> block) const noexcept {
  const auto* s = static_cast<const AesSchedules*>(schedules_);
  // Encrypts one 16-byte block in place with the encryption schedule.
  aes_ecb_encrypt_block(block.data(), block.data(), &s->enc, 1);
}

}  // namespace crypto::api
