#pragma once

// The crypto library as an OpenSSL 3 provider built into the program, so that libssl's TLS runs on
// our digests, HMAC, key derivations, record and session-ticket ciphers, X25519/P-256/P-384 and
// X25519MLKEM768 key exchange, RSA (and RSASSA-PSS keys), ECDSA (P-256, P-384, P-521) and Ed25519
// signatures and random generator. OpenSSL headers
// stay out of this header; callers that hold an OSSL_LIB_CTX already include them.

#include <cstdint>
#include <optional>
#include <string>

struct ossl_lib_ctx_st;
using OSSL_LIB_CTX = ossl_lib_ctx_st;
struct ossl_provider_st;
using OSSL_PROVIDER = ossl_provider_st;

namespace crypto {

// The provider's name and the property query that makes fetches prefer it.
inline constexpr const char* kProviderName = "keystead";
inline constexpr const char* kProviderPreferQuery = "?provider=keystead";

// Registers the provider in `libctx` (never the process-wide default context unless the caller
// passes null on purpose), loads it and OpenSSL's base provider (certificate and key decoding and
// encoding only: it computes nothing), and makes our generator the context's random source.
// OpenSSL's default provider is not loaded: every algorithm libssl uses comes from ours. Must run
// before anything draws random bytes from `libctx`. Returns 1 on success, 0 on failure (OpenSSL's
// error queue says why).
//
// Each load holds a reference to its provider that freeing the context does not release: the
// owner of a context it frees passes `loaded` and calls provider_unload before OSSL_LIB_CTX_free
// (a context kept for the whole process may pass null). On failure nothing stays loaded.
struct LoadedProviders {
  OSSL_PROVIDER* ours = nullptr;
  OSSL_PROVIDER* base = nullptr;  // OpenSSL's base provider (encoders and decoders)
};
int provider_load_into(OSSL_LIB_CTX* libctx, LoadedProviders* loaded = nullptr) noexcept;
// Releases the references of provider_load_into (each at most once; `loaded` is emptied).
void provider_unload(LoadedProviders& loaded) noexcept;

// The program's TLS library context: created once, with the provider loaded and preferred by
// default for every fetch in it (OpenSSL's base provider beside it for decoding and encoding). Null
// when it cannot be set up. Never freed.
OSSL_LIB_CTX* tls_library_context() noexcept;

// OpenSSL reads the file that OPENSSL_CONF names at its first use, whatever the file is: a FIFO
// there blocks that first use for ever. When the variable names something other than a regular
// file, OpenSSL is told never to read a configuration, and the path is returned so that the
// caller can say so. Call it before anything uses OpenSSL (first in the program).
std::optional<std::string> refuse_irregular_openssl_config();

// Process-wide counts of work done through the provider, so callers and tests can see that a
// handshake really ran on it.
struct ProviderStats {
  std::uint64_t digest_inits;
  std::uint64_t mac_inits;
  std::uint64_t kdf_derives;
  std::uint64_t cipher_records;  // AEAD seal/open calls
  std::uint64_t rand_generates;
  std::uint64_t key_generations;
  std::uint64_t key_exchanges;
  std::uint64_t signatures;      // RSA, ECDSA, Ed25519
  std::uint64_t verifications;   // RSA, ECDSA, Ed25519
  std::uint64_t encapsulations;  // X25519MLKEM768 encapsulations and decapsulations
};
ProviderStats provider_stats() noexcept;

}  // namespace crypto
