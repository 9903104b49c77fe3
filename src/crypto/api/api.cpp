/*
 * Wraps a lower-level key, digest and context library in a typed API that reports failure through
 * std::expected, std::optional or bool. Keys travel in PKey, a reference-counted handle. Parsers
 * turn DER (SPKI, PKCS#8, PKCS#1, SEC1) or raw bytes into a PKey, and the key-pair builders then
 * check its type and size and copy out public encodings. Signing and verification run either
 * through a digest context over the whole message or through a plain key context over a digest the
 * caller has already computed. Nearly every path clears the library's error queue before it
 * returns, and broken internal invariants end in fatal_error.
 */
#include "crypto/api/api.h"

#include <algorithm>
#include <new>

#include "crypto/api/internal/digest_table.h"
#include "crypto/bn/bignum.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/fork_generation.h"
#include "crypto/core/mem.h"
#include "crypto/curve25519/curve25519.h"
#include "crypto/curve25519/curve25519_pkey.h"
#include "crypto/digest/digest.h"
#include "crypto/ec/curve_pkey.h"
#include "crypto/ec/ec.h"
#include "crypto/evp/evp.h"
#include "crypto/rand/rand.h"
#include "crypto/rsa/rsa.h"

namespace crypto::api {

// An empty span succeeds without calling rand_bytes. Any result other than 1 from rand_bytes
// counts as failure.
std::expected<void, Unspecified> rand_fill(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return {};
  if (rand_bytes(out.data(), out.size()) != 1) return std::unexpected(Unspecified{});
  return {};
}

// Reports success only when fips_mode_enabled() returns exactly 1; any other value yields the
// message.
std::expected<void, std::string_view> fips_mode_status() noexcept {
  if (fips_mode_enabled() == 1) return {};
  return std::unexpected(std::string_view("FIPS mode not enabled!"));
}

// ---- PKey ---------------------------------------------------------------------------------------

PKey::PKey(const PKey& other) noexcept : key_(other.key_) {
  // A copy shares the same key object and raises its reference count. Because the constructor is
  // noexcept and cannot report an error, a failed up-ref is fatal.
  if (key_ != nullptr && pkey_up_ref(key_) != 1) fatal_error("infallible NIMBRA-LC function");
}

// Copy-and-swap: the temporary takes this handle's old key and releases it in its destructor.
// Self-assignment is skipped.
PKey& PKey::operator=(const PKey& other) noexcept {
  if (this != &other) {
    PKey copy(other);
    std::swap(key_, copy.key_);
  }
  return *this;
}

// Releases the key this handle held before taking over other's. The self-check stops the handle
// from freeing the key it is about to keep. Nulling other means the key is released only once.
PKey& PKey::operator=(PKey&& other) noexcept {
  if (this != &other) {
    pkey_free(key_);
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

// Releases this handle's reference to the key.
PKey::~PKey() { pkey_free(key_); }
// An empty handle reports 0 for bits and type rather than touching a null key.
int PKey::bits() const noexcept { return key_ == nullptr ? 0 : pkey_bits(key_); }
int PKey::type() const noexcept { return key_ == nullptr ? 0 : pkey_id(key_); }

// ---- RSA ----------------------------------------------------------------------------------------

const RsaParameters RSA_PKCS1_1024_8192_SHA1_FOR_LEGACY_USE_ONLY{
    RsaPadding::kPkcs1, 1024, 8192, DigestAlg::kSha1,
    "RSA_PKCS1_1024_8192_SHA1_FOR_LEGACY_USE_ONLY"};
// Each set bounds the modulus size in bits, inclusive at both ends, as checked in
// rsa_verify_with_params. For example, a 1536-bit key passes the 1024–8192 sets and fails every
// 2048 set.
const RsaParameters RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY{
    RsaPadding::kPkcs1, 1024, 8192, DigestAlg::kSha256,
    "RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY"};
const RsaParameters RSA_PKCS1_1024_8192_SHA512_FOR_LEGACY_USE_ONLY{
    RsaPadding::kPkcs1, 1024, 8192, DigestAlg::kSha512,
    "RSA_PKCS1_1024_8192_SHA512_FOR_LEGACY_USE_ONLY"};
const RsaParameters RSA_PKCS1_2048_8192_SHA1_FOR_LEGACY_USE_ONLY{
    RsaPadding::kPkcs1, 2048, 8192, DigestAlg::kSha1,
    "RSA_PKCS1_2048_8192_SHA1_FOR_LEGACY_USE_ONLY"};
const RsaParameters RSA_PKCS1_2048_8192_SHA256{RsaPadding::kPkcs1, 2048, 8192, DigestAlg::kSha256,
                                               "RSA_PKCS1_2048_8192_SHA256"};
const RsaParameters RSA_PKCS1_2048_8192_SHA384{RsaPadding::kPkcs1, 2048, 8192, DigestAlg::kSha384,
                                               "RSA_PKCS1_2048_8192_SHA384"};
const RsaParameters RSA_PKCS1_2048_8192_SHA512{RsaPadding::kPkcs1, 2048, 8192, DigestAlg::kSha512,
                                               "RSA_PKCS1_2048_8192_SHA512"};
const RsaParameters RSA_PKCS1_3072_8192_SHA384{RsaPadding::kPkcs1, 3072, 8192, DigestAlg::kSha384,
                                               "RSA_PKCS1_3072_8192_SHA384"};
// For the PSS sets, set_padding fixes the salt length to the digest length, so 32 bytes under
// SHA-256.
const RsaParameters RSA_PSS_2048_8192_SHA256{RsaPadding::kPss, 2048, 8192, DigestAlg::kSha256,
                                             "RSA_PSS_2048_8192_SHA256"};
const RsaParameters RSA_PSS_2048_8192_SHA384{RsaPadding::kPss, 2048, 8192, DigestAlg::kSha384,
                                             "RSA_PSS_2048_8192_SHA384"};
const RsaParameters RSA_PSS_2048_8192_SHA512{RsaPadding::kPss, 2048, 8192, DigestAlg::kSha512,
                                             "RSA_PSS_2048_8192_SHA512"};

namespace {

// An algorithm with no table entry is treated as a broken invariant and is fatal, not a soft
// failure.
const DigestMethod* digest_of(DigestAlg alg) {
  const internal::DigestEntry* e = internal::digest_entry(alg);
  if (e == nullptr) fatal_error("Digest algorithm not found");
  return e->md();
}

// The curve and digest of each ECDSA algorithm: P-256, P-384, P-521 and secp256k1 (scalars of 32,
// 48, 66 and 32 bytes, the curves' order lengths).
const EcGroup* group_of(EcdsaAlg alg) {
  // Any value outside the four enumerators falls through to fatal_error.
  switch (alg) {
    case EcdsaAlg::kP256Sha256:
      return ec_group_p256();
    case EcdsaAlg::kP384Sha384:
      return ec_group_p384();
    case EcdsaAlg::kP521Sha512:
      return ec_group_p521();
    case EcdsaAlg::kSecp256k1Sha256:
      return ec_group_secp256k1();
  }
  fatal_error("unknown ECDSA algorithm");
}
// Both 256-bit curves share SHA-256. P-384 and P-521 use SHA-384 and SHA-512.
const DigestMethod* md_of(EcdsaAlg alg) {
  switch (alg) {
    case EcdsaAlg::kP256Sha256:
    case EcdsaAlg::kSecp256k1Sha256:
      return md_sha256();
    case EcdsaAlg::kP384Sha384:
      return md_sha384();
    case EcdsaAlg::kP521Sha512:
      return md_sha512();
  }
  fatal_error("unknown ECDSA algorithm");
}

// Frees a key context when the scope ends, so each early return in verify_digest, agree_ephemeral,
// ecdsa_sign_digest and x25519_private_generate releases it.
struct CtxGuard {
  PKeyCtx* ctx;
  ~CtxGuard() { pkey_ctx_free(ctx); }
};

// Digest, then sign or verify through an operation context with the encoding's padding (PSS with
// the salt as long as the digest).
// PSS with the salt as long as the digest; PKCS #1 v1.5 is the context's default.
bool set_padding(PKeyCtx* ctx, RsaPadding padding) {
  // PKCS #1 v1.5 needs no setup. For PSS, both the padding and the salt-length setting must
  // succeed, or the caller's chain stops.
  if (padding != RsaPadding::kPss) return true;
  return pkey_ctx_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         pkey_ctx_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1;
}

// A digest context that owns its public-key context, released on every path.
struct DigestGuard {
  DigestCtx ctx;
  DigestGuard() { digest_ctx_init(&ctx); }
  ~DigestGuard() { digest_ctx_cleanup(&ctx); }
  // Copying is deleted so that the context is cleaned up exactly once.
  DigestGuard(const DigestGuard&) = delete;
  DigestGuard& operator=(const DigestGuard&) = delete;
};

// Digest-then-verify (no digest: a key type that verifies the message itself).
bool verify_with_digest(const PKey& key, const DigestMethod* md, RsaPadding padding,
                        std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> signature) {
  // The steps are joined with &&, so the padding and the check run only if init succeeded. pctx is
  // set by init and is not freed here; it lives inside d's context. A null md is how Ed25519 is
  // verified.
  DigestGuard d;
  PKeyCtx* pctx = nullptr;
  const bool ok = digest_verify_init(&d.ctx, &pctx, md, nullptr, key.get()) == 1 &&
                  set_padding(pctx, padding) &&
                  digest_verify_oneshot(&d.ctx, signature.data(), signature.size(), message.data(),
                                        message.size()) == 1;
  // Cleared on success and on failure alike, so a rejected signature leaves nothing queued for
  // later calls.
  error_queue_clear();
  return ok;
}

// Digest-then-sign: the length first, then the signature into a zeroed buffer of that size.
std::expected<std::vector<std::uint8_t>, Unspecified> sign_with_digest(
    const PKey& key, const DigestMethod* md, RsaPadding padding,
    std::span<const std::uint8_t> message) {
  // Both sign calls go through the same context, so the length query must come first.
  DigestGuard d;
  PKeyCtx* pctx = nullptr;
  size_t len = 0;
  // With a null output buffer, the first sign call only reports the largest signature length in
  // len.
  if (digest_sign_init(&d.ctx, &pctx, md, nullptr, key.get()) != 1 || !set_padding(pctx, padding) ||
      digest_sign_oneshot(&d.ctx, nullptr, &len, message.data(), message.size()) != 1) {
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  std::vector<std::uint8_t> sig(len, 0);
  if (digest_sign_oneshot(&d.ctx, sig.data(), &len, message.data(), message.size()) != 1) {
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  // The second call rewrites len to the bytes actually written, which can be below the estimate,
  // as with DER-encoded ECDSA signatures. Trimming keeps the zero padding out of the result.
  sig.resize(len);
  return sig;
}

// One rule for every key read from DER: the key must fill the input. Bytes after it are refused
// (a null key), whatever the key type; the error queue is left empty.
PKey parse_whole_private_key(std::span<const std::uint8_t> der) {
  // The parser advances cbs past the bytes it consumes. Whatever length remains is trailing data.
  CBS cbs;
  cbs_init(&cbs, der.data(), der.size());
  PKey key(pkey_parse_private_key(&cbs));
  error_queue_clear();
  // With 10 stray bytes after the key, cbs.len is 10 and the result is empty. The parsed key is
  // then released by key's destructor.
  return cbs.len == 0 ? std::move(key) : PKey();
}

PKey parse_whole_public_key(std::span<const std::uint8_t> der) {
  CBS cbs;
  cbs_init(&cbs, der.data(), der.size());
  PKey key(pkey_parse_public_key(&cbs));
  error_queue_clear();
  return cbs.len == 0 ? std::move(key) : PKey();
}

// Minimal big-endian magnitude, sized by BN_num_bytes.
std::vector<std::uint8_t> bn_bytes(const BigNum* bn) {
  std::vector<std::uint8_t> out(BN_num_bytes(bn));
  bn_to_be_bytes(bn, out.data());
  return out;
}

}  // namespace

// A parse failure maps to invalid_encoding. A well-formed key of a type other than RSA or RSA-PSS
// maps to wrong_algorithm.
std::expected<PKey, KeyRejected> public_key_from_spki(std::span<const std::uint8_t> der) noexcept {
  PKey key = parse_whole_public_key(der);
  if (!key) return std::unexpected(KeyRejected::invalid_encoding());
  if (key.type() != EVP_PKEY_RSA && key.type() != EVP_PKEY_RSA_PSS) {
    return std::unexpected(KeyRejected::wrong_algorithm());
  }
  return key;
}

std::expected<PKey, KeyRejected> rsa_public_key_from_pkcs1(
    std::span<const std::uint8_t> der) noexcept {
  // Tries a bare PKCS#1 RSAPublicKey first, then falls back to a full SubjectPublicKeyInfo.
  RsaKey* rsa = rsa_public_key_from_der(der.data(), der.size());
  if (rsa != nullptr) {
    PKey key(pkey_new());
    // rsa is still owned here if the key object cannot be created, so it is freed before
    // returning.
    if (!key) {
      rsa_free(rsa);
      return std::unexpected(KeyRejected::unexpected_error());
    }
    // On failure rsa stays with this function and is freed. On success the key object holds it, so
    // it is not freed here.
    if (!evp_pkey_assign_rsa(key.get(), rsa)) {
      rsa_free(rsa);
      return std::unexpected(KeyRejected::unspecified());
    }
    return key;
  }
  // Clears the errors from the failed PKCS#1 parse so that the SPKI attempt starts with an empty
  // queue.
  error_queue_clear();
  return public_key_from_spki(der);
}

std::expected<RsaKeyPair, KeyRejected> rsa_key_pair_from_pkey(PKey key) noexcept {
  // Size limits are inclusive: 2048 and 8192 bits pass, 2047 gives too_small and 8200 gives
  // too_large.
  if (key.type() != EVP_PKEY_RSA && key.type() != EVP_PKEY_RSA_PSS) {
    return std::unexpected(KeyRejected::unspecified());
  }
  int bits = key.bits();
  // A negative size cannot come from a valid key object and is fatal.
  if (bits < 0) fatal_error("negative key size");
  if (bits < 2048) return std::unexpected(KeyRejected::too_small());
  if (bits > 8192) return std::unexpected(KeyRejected::too_large());
  const RsaKey* rsa = pkey_get0_rsa(key.get());
  if (rsa == nullptr) return std::unexpected(KeyRejected::wrong_algorithm());
  // n and e are both needed for the PKCS#1 encoding and the byte copies below.
  if (rsa->n == nullptr || rsa->e == nullptr) {
    return std::unexpected(KeyRejected::unexpected_error());
  }
  uint8_t* der = nullptr;
  size_t len = 0;
  // The library allocates der. It is copied and then released with mem_free.
  if (!rsa_public_key_to_der(&der, &len, rsa)) {
    error_queue_clear();
    return std::unexpected(KeyRejected::unspecified());
  }
  RsaKeyPair pair;
  pair.public_key_pkcs1.assign(der, der + len);
  mem_free(der);
  pair.n = bn_bytes(rsa->n);
  pair.e = bn_bytes(rsa->e);
  // key is moved only after every read through rsa, which points into it.
  pair.key = std::move(key);
  return pair;
}

std::expected<RsaKeyPair, KeyRejected> rsa_key_pair_from_pkcs8(
    std::span<const std::uint8_t> der) noexcept {
  PKey key = parse_whole_private_key(der);
  if (!key) return std::unexpected(KeyRejected::invalid_encoding());
  // Only plain RSA is accepted here, unlike the SPKI path, which also admits RSA-PSS.
  if (key.type() != EVP_PKEY_RSA) return std::unexpected(KeyRejected::wrong_algorithm());
  return rsa_key_pair_from_pkey(std::move(key));
}

std::expected<RsaKeyPair, KeyRejected> rsa_key_pair_from_pkcs1(
    std::span<const std::uint8_t> der) noexcept {
  // The queue is cleared before the null check, so it is empty on every return path. A parse
  // failure is reported as unexpected_error.
  RsaKey* rsa = rsa_private_key_from_der(der.data(), der.size());
  error_queue_clear();
  if (rsa == nullptr) return std::unexpected(KeyRejected::unexpected_error());
  PKey key(pkey_new());
  if (!key) {
    rsa_free(rsa);
    return std::unexpected(KeyRejected::unexpected_error());
  }
  if (!evp_pkey_assign_rsa(key.get(), rsa)) {
    rsa_free(rsa);
    return std::unexpected(KeyRejected::unspecified());
  }
  return rsa_key_pair_from_pkey(std::move(key));
}

// Modulus length in bytes, for example 256 for a 2048-bit key. A pair holding no RSA key is fatal.
size_t RsaKeyPair::public_modulus_len() const noexcept {
  const RsaKey* rsa = pkey_get0_rsa(key.get());
  if (rsa == nullptr) fatal_error("RSA key pair without an RSA key");
  return rsa_modulus_size(rsa);
}

bool rsa_verify_with_params(const RsaParameters& params, std::span<const std::uint8_t> public_key,
                            std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature) noexcept {
  // The key may come as PKCS#1 or SPKI. Its size is then held to the parameter set's inclusive
  // bounds; for example, 3072 bits passes RSA_PKCS1_2048_8192_SHA256 and 1024 bits fails.
  auto key = rsa_public_key_from_pkcs1(public_key);
  if (!key) return false;
  const int bits = key->bits();
  if (bits < static_cast<int>(params.min_bits) || bits > static_cast<int>(params.max_bits)) {
    return false;
  }
  return verify_with_digest(*key, digest_of(params.digest), params.padding, message, signature);
}

std::expected<void, Unspecified> rsa_sign_into(const RsaKeyPair& key, const RsaEncoding& encoding,
                                               std::span<const std::uint8_t> message,
                                               std::span<std::uint8_t> out) noexcept {
  // The signature must exactly fill out. For RSA its length equals the modulus length in bytes, so
  // a 2048-bit key needs 256 bytes. A mismatch is fatal rather than a partial copy.
  auto sig = sign_with_digest(key.key, digest_of(encoding.digest), encoding.padding, message);
  if (!sig) return std::unexpected(Unspecified{});
  if (sig->size() != out.size())
    fatal_error("RSA signature length differs from the modulus length");
  std::copy(sig->begin(), sig->end(), out.begin());
  return {};
}

// ---- Curves -------------------------------------------------------------------------------------

namespace {

// A key object of a curve type around a fresh CurveKey that `fill` sets up.
template <typename Fill>
PKey curve_pkey(int type, Fill fill) {
  // Builds a key object of the given type and attaches a zero-initialised CurveKey before fill
  // runs, so fill writes into the key that is returned. Any failure yields an empty PKey, which
  // releases the object.
  PKey key(pkey_new());
  if (!key || !evp_pkey_set_type(key.get(), type)) return PKey();
  // nothrow new turns allocation failure into nullptr, so noexcept callers need no try block.
  auto* ck = new (std::nothrow) CurveKey{};
  if (ck == nullptr) return PKey();
  ck->type = type;
  key.get()->key = ck;
  if (!fill(ck)) return PKey();
  return key;
}

}  // namespace

namespace {

// The public key of an ECDSA check: a SubjectPublicKeyInfo, else an encoded point; on the
// algorithm's curve either way.
PKey ecdsa_public_key(EcdsaAlg alg, std::span<const std::uint8_t> public_key) {
  // SPKI is tried first. If parsing fails or yields a non-EC key, the bytes are read instead as an
  // encoded point on the algorithm's curve.
  const EcGroup* group = group_of(alg);
  PKey key = parse_whole_public_key(public_key);
  if (!key || key.type() != EVP_PKEY_EC) {
    key = curve_pkey(EVP_PKEY_EC, [&](CurveKey* ck) {
      return ec_key_set_public_octets(&ck->ec, group, public_key.data(), public_key.size()) == 1;
    });
  }
  error_queue_clear();
  // The group is compared by pointer. A well-formed P-384 SPKI passed with kP256Sha256 is
  // therefore refused here.
  if (!key || static_cast<CurveKey*>(key.get()->key)->ec.group != group) return PKey();
  return key;
}

// One check of a signature over an already computed digest (at most 64 bytes, as long as the
// digest algorithm's output).
bool verify_digest(const PKey& key, DigestAlg digest_alg, RsaPadding padding,
                   std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) {
  // digest_of runs before the key check, so an unknown digest algorithm is fatal even when the key
  // is empty. The digest length must equal the algorithm's output, for example exactly 32 bytes
  // for SHA-256.
  const DigestMethod* md = digest_of(digest_alg);
  if (!key || digest.size() > 64 || digest.size() != md->md_size) return false;
  CtxGuard ctx{pkey_ctx_new(key.get(), nullptr)};
  // Each step runs only if the previous one succeeded. The guard frees the context on every
  // outcome.
  const bool ok =
      ctx.ctx != nullptr && pkey_verify_init(ctx.ctx) == 1 && pkey_ctx_set_md(ctx.ctx, md) == 1 &&
      set_padding(ctx.ctx, padding) &&
      pkey_verify(ctx.ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  error_queue_clear();
  return ok;
}

}  // namespace

bool ecdsa_verify(EcdsaAlg alg, std::span<const std::uint8_t> public_key,
                  std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) noexcept {
  // kPkcs1 makes set_padding a no-op here, since only PSS changes the context. The signature goes
  // to the library in its DER form.
  const DigestMethod* md = md_of(alg);
  PKey key = ecdsa_public_key(alg, public_key);
  if (!key) return false;
  return verify_with_digest(key, md, RsaPadding::kPkcs1, message, signature);
}

bool ecdsa_verify_digest(EcdsaAlg alg, DigestAlg digest_alg,
                         std::span<const std::uint8_t> public_key,
                         std::span<const std::uint8_t> digest,
                         std::span<const std::uint8_t> signature) noexcept {
  // An unusable public key produces an empty PKey, which verify_digest turns into false.
  return verify_digest(ecdsa_public_key(alg, public_key), digest_alg, RsaPadding::kPkcs1, digest,
                       signature);
}

bool rsa_verify_digest_with_params(const RsaParameters& params, DigestAlg digest_alg,
                                   std::span<const std::uint8_t> public_key,
                                   std::span<const std::uint8_t> digest,
                                   std::span<const std::uint8_t> signature) noexcept {
  // The digest must be the one the parameter set names; any other algorithm is refused before the
  // key is parsed.
  if (digest_alg != params.digest) return false;
  auto key = rsa_public_key_from_pkcs1(public_key);
  if (!key) return false;
  const int bits = key->bits();
  if (bits < static_cast<int>(params.min_bits) || bits > static_cast<int>(params.max_bits)) {
    return false;
  }
  return verify_digest(*key, digest_alg, params.padding, digest, signature);
}

// Exactly 32 bytes are taken as a raw key. Any other length must parse as an SPKI of type Ed25519.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) noexcept {
  PKey key;
  if (public_key.size() == 32) {
    key = PKey(pkey_new_raw_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  } else {
    key = parse_whole_public_key(public_key);
    if (key && key.type() != EVP_PKEY_ED25519) key = PKey();
  }
  error_queue_clear();
  if (!key) return false;
  // A null digest lets the Ed25519 key process the whole message itself.
  return verify_with_digest(key, nullptr, RsaPadding::kPkcs1, message, signature);
}

// On success, the generated key object is owned by the returned PKey.
std::expected<PKey, Unspecified> x25519_private_generate() noexcept {
  CtxGuard ctx{pkey_ctx_new_id(EVP_PKEY_X25519, nullptr)};
  EVP_PKEY* out = nullptr;
  if (ctx.ctx == nullptr || pkey_keygen_init(ctx.ctx) != 1 || pkey_keygen(ctx.ctx, &out) != 1) {
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  return PKey(out);
}

// Only a 32-byte input is tried. A shorter or longer one is refused before the library sees it.
std::expected<PKey, KeyRejected> x25519_public_from_bytes(
    std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() != 32) return std::unexpected(KeyRejected::invalid_encoding());
  PKey key(pkey_new_raw_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
  error_queue_clear();
  if (!key) return std::unexpected(KeyRejected::invalid_encoding());
  return key;
}

// As in sign_with_digest, the first derive call asks for the length, the second fills a zeroed
// SecureBuffer, and the result is trimmed to the bytes written.
std::expected<SecureBuffer, Unspecified> agree_ephemeral(const PKey& mine,
                                                         const PKey& peer) noexcept {
  CtxGuard ctx{pkey_ctx_new(mine.get(), nullptr)};
  size_t len = 0;
  if (ctx.ctx == nullptr || pkey_derive_init(ctx.ctx) != 1 ||
      pkey_derive_set_peer(ctx.ctx, peer.get()) != 1 || pkey_derive(ctx.ctx, nullptr, &len) != 1) {
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  SecureBuffer secret(len, 0);
  if (pkey_derive(ctx.ctx, secret.data(), &len) != 1) {
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  secret.resize(len);
  return secret;
}

// ---- ECDSA and Ed25519 key pairs, EC key shares
// ---------------------------------------------------

namespace {

// Casts without checking the key type; each caller checks the type first or branches on it.
const CurveKey* curve_key(const PKey& key) {
  return key ? static_cast<const CurveKey*>(key.get()->key) : nullptr;
}

// Sized for an uncompressed point, 1 + 2 × field_bytes, so 65 for P-256. A zero return from the
// encoder leaves the vector empty, and ecdsa_pair treats that as an error.
std::vector<std::uint8_t> uncompressed(const EcKey& ec) {
  std::vector<std::uint8_t> out(1 + 2 * ec.group->field_bytes);
  out.resize(
      ec_point_to_octets(ec.group, &ec.pub, EcPointForm::kUncompressed, out.data(), out.size()));
  return out;
}

// The key's curve must be the algorithm's. A P-384 key passed with kP256Sha256 yields
// wrong_algorithm.
std::expected<EcdsaKeyPair, KeyRejected> ecdsa_pair(EcdsaAlg alg, PKey key) {
  const CurveKey* ck = curve_key(key);
  if (ck == nullptr) return std::unexpected(KeyRejected::unexpected_error());
  if (ck->ec.group != group_of(alg)) return std::unexpected(KeyRejected::wrong_algorithm());
  std::vector<std::uint8_t> point = uncompressed(ck->ec);
  if (point.empty()) return std::unexpected(KeyRejected::unexpected_error());
  return EcdsaKeyPair{alg, std::move(key), std::move(point)};
}

}  // namespace

// The ASN.1 form goes straight to the other overload. The fixed form is r then s, each order_bytes
// long, so 64 bytes for P-256 and 132 for P-521. It is converted to DER and checked the same way.
bool ecdsa_verify(EcdsaAlg alg, EcdsaSigFormat format, std::span<const std::uint8_t> public_key,
                  std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) noexcept {
  if (format == EcdsaSigFormat::kAsn1) return ecdsa_verify(alg, public_key, message, signature);
  const EcGroup* group = group_of(alg);
  if (signature.size() != 2 * group->order_bytes) return false;
  EcdsaSignature sig;
  std::uint8_t der[160];
  size_t der_len = 0;
  const bool ok = ecdsa_sig_from_p1363(group, signature.data(), signature.size(), &sig) == 1 &&
                  ecdsa_sig_to_der(group, &sig, der, sizeof(der), &der_len) == 1;
  // Cleared before the final check, which clears again on its own path.
  error_queue_clear();
  return ok && ecdsa_verify(alg, public_key, message, std::span(der, der_len));
}

std::expected<EcdsaKeyPair, KeyRejected> ecdsa_key_pair_from_pkcs8(
    EcdsaAlg alg, std::span<const std::uint8_t> der) noexcept {
  PKey key = parse_whole_private_key(der);
  if (!key) return std::unexpected(KeyRejected::invalid_encoding());
  if (key.type() != EVP_PKEY_EC) return std::unexpected(KeyRejected::wrong_algorithm());
  return ecdsa_pair(alg, std::move(key));
}

std::expected<EcdsaKeyPair, KeyRejected> ecdsa_key_pair_from_pkcs8_or_sec1(
    EcdsaAlg alg, std::span<const std::uint8_t> der) noexcept {
  // PKCS#8 holding an EC key is tried first. Otherwise the input is decoded as SEC1 on the
  // algorithm's curve, and a failure there is reported as unexpected_error.
  PKey parsed = parse_whole_private_key(der);
  if (parsed && parsed.type() == EVP_PKEY_EC) return ecdsa_pair(alg, std::move(parsed));
  PKey key = curve_pkey(EVP_PKEY_EC, [&](CurveKey* ck) {
    return ec_private_key_decode(&ck->ec, der.data(), der.size(), group_of(alg)) == 1;
  });
  error_queue_clear();
  if (!key) return std::unexpected(KeyRejected::unexpected_error());
  return ecdsa_pair(alg, std::move(key));
}

// Produces a DER signature whose length varies with the values of r and s.
std::expected<std::vector<std::uint8_t>, Unspecified> ecdsa_sign(
    const EcdsaKeyPair& key, std::span<const std::uint8_t> message) noexcept {
  return sign_with_digest(key.key, md_of(key.alg), RsaPadding::kPkcs1, message);
}

std::expected<Ed25519KeyPair, KeyRejected> ed25519_private_key_from_pkcs8(
    std::span<const std::uint8_t> der) noexcept {
  PKey key = parse_whole_private_key(der);
  if (!key) return std::unexpected(KeyRejected::invalid_encoding());
  if (key.type() != EVP_PKEY_ED25519) return std::unexpected(KeyRejected::wrong_algorithm());
  const int bits = key.bits();
  // Together the two checks accept only sizes from 253 to 256 bits inclusive.
  if (bits <= 252) return std::unexpected(KeyRejected::too_small());
  if (bits >= 257) return std::unexpected(KeyRejected::too_large());
  const CurveKey* ck = curve_key(key);
  // The pair needs the private half; a key holding only a public half is refused.
  if (ck == nullptr || !ck->raw.has_private) return std::unexpected(KeyRejected::unspecified());
  Ed25519KeyPair pair;
  pair.seed.assign(ck->raw.bytes, ck->raw.bytes + 32);  // Ed25519 keeps the seed first
  pair.public_key.assign(ck->raw.bytes + 32, ck->raw.bytes + 64);
  pair.key = std::move(key);
  return pair;
}

std::expected<std::vector<std::uint8_t>, Unspecified> ed25519_sign(
    const Ed25519KeyPair& key, std::span<const std::uint8_t> message) noexcept {
  // A null digest, as in ed25519_verify, because Ed25519 signs the message directly.
  return sign_with_digest(key.key, nullptr, RsaPadding::kPkcs1, message);
}

// Generates a fresh private key on the chosen curve inside a new curve key object.
std::expected<PKey, Unspecified> ec_private_generate(EcdsaAlg curve) noexcept {
  PKey key = curve_pkey(
      EVP_PKEY_EC, [&](CurveKey* ck) { return ec_key_generate(&ck->ec, group_of(curve)) == 1; });
  error_queue_clear();
  if (!key) return std::unexpected(Unspecified{});
  return key;
}

std::expected<PKey, KeyRejected> ec_public_key_from_point(std::span<const std::uint8_t> point,
                                                          EcdsaAlg curve) noexcept {
  const EcGroup* group = group_of(curve);
  EcJacobian p;
  // Parses first so that it can classify the failure. For P-256 (field_bytes 32), a bad 65- or
  // 33-byte input has a plausible length and gets inconsistent_components, while a 64-byte input
  // gets invalid_encoding.
  if (ec_point_from_octets(group, &p, point.data(), point.size()) != 1) {
    error_queue_clear();
    return std::unexpected(point.size() == 1 + 2 * group->field_bytes ||
                                   point.size() == 1 + group->field_bytes
                               ? KeyRejected::inconsistent_components()
                               : KeyRejected::invalid_encoding());
  }
  PKey key = curve_pkey(EVP_PKEY_EC, [&](CurveKey* ck) {
    // The point must both decode and pass ec_key_check.
    return ec_key_set_public_octets(&ck->ec, group, point.data(), point.size()) == 1 &&
           ec_key_check(&ck->ec) == 1;
  });
  error_queue_clear();
  if (!key) return std::unexpected(KeyRejected::inconsistent_components());
  return key;
}

std::expected<std::vector<std::uint8_t>, Unspecified> ec_public_key_to_bytes(
    const PKey& key, bool compressed) noexcept {
  const CurveKey* ck = curve_key(key);
  if (ck == nullptr || key.type() != EVP_PKEY_EC || !ck->ec.has_public) {
    return std::unexpected(Unspecified{});
  }
  // The uncompressed size also fits the shorter compressed form. n is the encoder's actual output
  // length.
  std::vector<std::uint8_t> out(1 + 2 * ck->ec.group->field_bytes);
  const size_t n = ec_point_to_octets(
      ck->ec.group, &ck->ec.pub, compressed ? EcPointForm::kCompressed : EcPointForm::kUncompressed,
      out.data(), out.size());
  if (n == 0) return std::unexpected(Unspecified{});
  out.resize(n);
  return out;
}

std::expected<std::vector<std::uint8_t>, Unspecified> agreement_public_key(
    const PKey& private_key) noexcept {
  const CurveKey* ck = curve_key(private_key);
  if (ck == nullptr) return std::unexpected(Unspecified{});
  // For X25519 the raw record keeps the public half in its first 32 bytes. Any other key goes to
  // the EC encoder, which checks the type itself.
  if (private_key.type() == EVP_PKEY_X25519) {
    return std::vector<std::uint8_t>(ck->raw.bytes, ck->raw.bytes + 32);  // the public half
  }
  return ec_public_key_to_bytes(private_key, false);
}

std::expected<PKey, KeyRejected> ec_private_key_from_scalar(
    EcdsaAlg curve, std::span<const std::uint8_t> scalar) noexcept {
  const EcGroup* group = group_of(curve);
  // Accepts 1 to order_bytes bytes, so up to 66 for P-521. An empty scalar is refused before
  // decoding.
  if (scalar.empty() || scalar.size() > group->order_bytes) {
    return std::unexpected(KeyRejected::invalid_encoding());
  }
  PKey key = curve_pkey(EVP_PKEY_EC, [&](CurveKey* ck) {
    return ec_key_set_private_key(&ck->ec, group, scalar.data(), scalar.size()) == 1;
  });
  error_queue_clear();
  if (!key) return std::unexpected(KeyRejected::invalid_encoding());
  return key;
}

// Like public_key_from_spki, but the caller names the one key type that is accepted.
std::expected<PKey, KeyRejected> public_key_from_spki_kind(std::span<const std::uint8_t> der,
                                                           int expected_type) noexcept {
  PKey key = parse_whole_public_key(der);
  if (!key) return std::unexpected(KeyRejected::invalid_encoding());
  if (key.type() != expected_type) return std::unexpected(KeyRejected::wrong_algorithm());
  return key;
}

std::optional<std::vector<std::uint8_t>> rsa_public_key_to_pkcs1(const PKey& key) noexcept {
  // An empty handle or a non-RSA key gives a null rsa, and both end in nullopt.
  const RsaKey* rsa = key ? pkey_get0_rsa(key.get()) : nullptr;
  uint8_t* der = nullptr;
  size_t len = 0;
  if (rsa == nullptr || !rsa_public_key_to_der(&der, &len, rsa)) {
    error_queue_clear();
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(der, der + len);
  mem_free(der);
  return out;
}

std::expected<PKey, KeyRejected> x25519_private_from_bytes(
    std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() != 32) return std::unexpected(KeyRejected::invalid_encoding());
  // The raw record keeps the public half first, the private half after it.
  PKey key = curve_pkey(EVP_PKEY_X25519, [&](CurveKey* ck) {
    // The private bytes go into the second half. x25519_derive_public then writes the matching
    // public half into the first. fill always succeeds, so failure can come only from creating the
    // key object.
    std::copy(bytes.begin(), bytes.end(), ck->raw.bytes + 32);
    x25519_derive_public(ck->raw.bytes, ck->raw.bytes + 32);
    ck->raw.has_private = 1;
    return true;
  });
  error_queue_clear();
  if (!key) return std::unexpected(KeyRejected::invalid_encoding());
  return key;
}

std::expected<std::vector<std::uint8_t>, Unspecified> ecdsa_sign_digest(
    const PKey& key, DigestAlg digest_alg, std::span<const std::uint8_t> digest) noexcept {
  const DigestMethod* md = digest_of(digest_alg);
  // Only EC keys are accepted, and the digest length must match its algorithm. The two-step sign
  // follows the same pattern as sign_with_digest.
  if (key.type() != EVP_PKEY_EC || digest.size() > 64 || digest.size() != md->md_size) {
    return std::unexpected(Unspecified{});
  }
  CtxGuard ctx{pkey_ctx_new(key.get(), nullptr)};
  size_t len = 0;
  if (ctx.ctx == nullptr || pkey_sign_init(ctx.ctx) != 1 || pkey_ctx_set_md(ctx.ctx, md) != 1 ||
      pkey_sign(ctx.ctx, nullptr, &len, digest.data(), digest.size()) != 1) {
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  std::vector<std::uint8_t> sig(len, 0);
  if (pkey_sign(ctx.ctx, sig.data(), &len, digest.data(), digest.size()) != 1) {
    error_queue_clear();
    return std::unexpected(Unspecified{});
  }
  sig.resize(len);
  return sig;
}

std::expected<Ed25519KeyPair, KeyRejected> ed25519_key_pair_from_seed(
    std::span<const std::uint8_t> seed) noexcept {
  if (seed.size() != 32) return std::unexpected(KeyRejected::invalid_encoding());
  std::uint8_t pub[32];
  // The raw record holds the seed, then the public key.
  PKey key = curve_pkey(EVP_PKEY_ED25519, [&](CurveKey* ck) {
    // Writes the public key into pub and the full seed-plus-public record into raw.bytes.
    crypto::ed25519_key_pair_from_seed(pub, ck->raw.bytes, seed.data());
    ck->raw.has_private = 1;
    return true;
  });
  error_queue_clear();
  if (!key) return std::unexpected(KeyRejected::invalid_encoding());
  // pub is read only once key is non-empty, which means fill ran and wrote it.
  Ed25519KeyPair pair;
  pair.seed.assign(seed.begin(), seed.end());
  pair.public_key.assign(pub, pub + 32);
  pair.key = std::move(key);
  return pair;
}

}  // namespace crypto::api
