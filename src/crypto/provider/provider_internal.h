#pragma once

// What the provider's source files share: the work counters, the dispatch-table cast, digest name
// lookup, and the dispatch tables each file defines. Include our crypto headers before this one
// (OpenSSL defines some of the same names as macros).

#include <openssl/core.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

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
inline void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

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

// RSA (rsaEncryption keys; PKCS #1 v1.5 and PSS signatures).
extern const OSSL_DISPATCH kRsaKeymgmtFunctions[];
extern const OSSL_DISPATCH kRsaSignatureFunctions[];
// The X25519 + ML-KEM-768 hybrid TLS group: key management and KEM.
extern const OSSL_DISPATCH kHybridKeymgmtFunctions[];
extern const OSSL_DISPATCH kHybridKemFunctions[];

}  // namespace prov
}  // namespace crypto
