#pragma once
// The one table of the interface's digest identifiers, for the interface and the TLS provider:
// each identifier's printed name, library method and output length, and the names libssl and
// OpenSSL's own providers give it where the provider serves it. Inside the crypto library only.

#include <array>
#include <cstddef>
#include <span>

#include "crypto/api/api.h"
#include "crypto/digest/digest.h"

namespace crypto::api::internal {

struct DigestEntry {
  DigestAlg alg;
  const char* name;  // "SHA1", "SHA224", ..., "SHA3_512"
  const DigestMethod* (*md)() noexcept;
  std::size_t output_len;
  // OpenSSL's spellings, for the digests the provider serves to libssl (none for the others).
  std::array<const char*, 4> ossl_names;
};

// Every identifier, in the order of their values.
std::span<const DigestEntry> digest_table() noexcept;
// The entry of an identifier; null for a value that is none.
const DigestEntry* digest_entry(DigestAlg alg) noexcept;
// Among the digests the provider serves: by an OpenSSL name (any case), by library method, and
// by output length.
const DigestEntry* provider_digest_named(const char* name) noexcept;
const DigestEntry* provider_digest_of(const DigestMethod* md) noexcept;
const DigestEntry* provider_digest_of_length(std::size_t len) noexcept;

}  // namespace crypto::api::internal
