#pragma once

// What the provider's source files share: the work counters, the dispatch-table cast, digest name
// lookup, and the dispatch tables each file defines. Include our crypto headers before this one
// (OpenSSL defines some of the same names as macros).

#include "crypto/api/api.h"
#include "crypto/api/internal/digest_table.h"
#include "crypto/core/mem.h"

#include <openssl/core.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>

namespace crypto {

struct DigestMethod;

namespace prov {

struct Counters {
  std::atomic<std::uint64_t> digest_inits{0};
  std::atomic<std::uint64_t> mac_inits{0};
  std::atomic<std::uint64_t> kdf_derives{0};
  std::atomic<std::uint64_t> cipher_records{0};
  std::atomic<std::uint64_t> rand_generates{0};
  std::atomic<std::uint64_t> key_generations{0};
  std::atomic<std::uint64_t> key_exchanges{0};
  std::atomic<std::uint64_t> signatures{0};
  std::atomic<std::uint64_t> verifications{0};
  std::atomic<std::uint64_t> encapsulations{0};
};
extern Counters g_counters;

inline void bump(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
// The library's wipe and constant-time comparison (nonzero when equal).
inline void wipe(void* p, std::size_t n) { cleanse(p, n); }
inline bool same_secret(const void* a, const void* b, std::size_t n) {
  return mem_ct_compare(a, b, n) == 0;
}

using Fn = void (*)(void);
template <typename F>
Fn fn(F f) {
  return reinterpret_cast<Fn>(f);
}

// The new, free and dup entries of an operation context that is a plain copyable value.
template <typename T>
void* plain_newctx(void*) {
  return new (std::nothrow) T;
}
template <typename T>
void plain_freectx(void* vctx) {
  delete static_cast<T*>(vctx);
}
template <typename T>
void* plain_dupctx(void* vctx) {
  return new (std::nothrow) T(*static_cast<T*>(vctx));
}

// Digest names as libssl and OpenSSL's own providers spell them; null for one we do not have.
const DigestMethod* digest_for_name(const char* name);
// Reads a "digest" parameter if present; 0 when it names a digest we do not have.
int read_digest_param(const OSSL_PARAM params[], const DigestMethod** md);
// The same names as the programming interface's digest identifiers.
std::optional<api::DigestAlg> digest_alg_for_name(const char* name);
int read_digest_alg_param(const OSSL_PARAM params[], std::optional<api::DigestAlg>* alg);

// The interface's identifier of a library digest method, or of a digest by its length (an
// operation without a digest set signs or verifies whatever digest it is given).
std::optional<api::DigestAlg> digest_alg_of(const DigestMethod* md, std::size_t digest_len);

// Digests, AEAD and CBC ciphers, HMAC, the key derivations and the random generator, all on the
// programming interface.
extern const OSSL_ALGORITHM kDigests[];
extern const OSSL_ALGORITHM kCiphers[];
extern const OSSL_ALGORITHM kMacs[];
extern const OSSL_ALGORITHM kKdfs[];
extern const OSSL_ALGORITHM kRands[];
// HMAC keys and HMAC as a digest-sign operation (TLS 1.3 resumption binders).
extern const OSSL_DISPATCH kHmacKeymgmtFunctions[];
extern const OSSL_DISPATCH kHmacSignatureFunctions[];

// RSA (rsaEncryption keys; PKCS #1 v1.5 and PSS signatures) and RSASSA-PSS keys (PSS only).
using RsaDispatchTable = std::array<OSSL_DISPATCH, 18>;
extern const RsaDispatchTable kRsaKeymgmtFunctions;
extern const RsaDispatchTable kRsaSignatureFunctions;
extern const RsaDispatchTable kRsaPssKeymgmtFunctions;
extern const RsaDispatchTable kRsaPssSignatureFunctions;
// The X25519 + ML-KEM-768 hybrid TLS group: key management and KEM.
extern const OSSL_DISPATCH kHybridKeymgmtFunctions[];
extern const OSSL_DISPATCH kHybridKemFunctions[];

}  // namespace prov
}  // namespace crypto
