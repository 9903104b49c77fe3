/*
 * Keeps one table of digest identifiers with their names, library methods, output lengths and
 * OpenSSL spellings, and answers lookups against it. Lookup by identifier indexes the table
 * directly; the provider lookups scan only the rows that have OpenSSL names.
 */
#include "crypto/api/internal/digest_table.h"

#include <strings.h>

namespace crypto::api::internal {

namespace {

// Rows 5 to 8 use values past kSha512; their empty name arrays, all null, keep them out of every
// provider lookup.
constexpr DigestEntry kTable[] = {
    {DigestAlg::kSha1, "SHA1", md_sha1, 20, {"SHA1", "SHA-1", "SSL3-SHA1", nullptr}},
    {DigestAlg::kSha224, "SHA224", md_sha224, 28, {"SHA224", "SHA2-224", "SHA-224", nullptr}},
    {DigestAlg::kSha256, "SHA256", md_sha256, 32, {"SHA256", "SHA2-256", "SHA-256", nullptr}},
    {DigestAlg::kSha384, "SHA384", md_sha384, 48, {"SHA384", "SHA2-384", "SHA-384", nullptr}},
    {DigestAlg::kSha512, "SHA512", md_sha512, 64, {"SHA512", "SHA2-512", "SHA-512", nullptr}},
    {static_cast<DigestAlg>(5), "SHA512_256", md_sha512_256, 32, {}},
    {static_cast<DigestAlg>(6), "SHA3_256", md_sha3_256, 32, {}},
    {static_cast<DigestAlg>(7), "SHA3_384", md_sha3_384, 48, {}},
    {static_cast<DigestAlg>(8), "SHA3_512", md_sha3_512, 64, {}},
};

// This ordering lets digest_entry index by value: kSha384, value 3, is kTable[3].
constexpr bool in_value_order() {
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    if (static_cast<std::size_t>(kTable[i].alg) != i) return false;
  }
  return true;
}
static_assert(in_value_order(), "the table is indexed by the identifier's value");

// Only the first name is checked; a served row must fill it.
bool served(const DigestEntry& e) { return e.ossl_names[0] != nullptr; }

}  // namespace

std::span<const DigestEntry> digest_table() noexcept { return kTable; }

const DigestEntry* digest_entry(DigestAlg alg) noexcept {
  const auto i = static_cast<std::size_t>(alg);
  // Values 9 and above give null.
  return i < std::size(kTable) ? &kTable[i] : nullptr;
}

const DigestEntry* provider_digest_named(const char* name) noexcept {
  if (name == nullptr) return nullptr;
  for (const DigestEntry& e : kTable) {
    for (const char* n : e.ossl_names) {
      // The first matching row in table order wins, and the comparison ignores case, so "sha-256"
      // finds the SHA256 row.
      if (n != nullptr && strcasecmp(n, name) == 0) return &e;
    }
  }
  return nullptr;
}

const DigestEntry* provider_digest_of(const DigestMethod* md) noexcept {
  if (md == nullptr) return nullptr;
  for (const DigestEntry& e : kTable) {
    if (served(e) && e.md() == md) return &e;
  }
  return nullptr;
}

const DigestEntry* provider_digest_of_length(std::size_t len) noexcept {
  for (const DigestEntry& e : kTable) {
    // Served lengths 20, 28, 32, 48 and 64 are all different, so a length names one digest.
    // SHA512_256 is also 32 bytes but is skipped as unserved.
    if (served(e) && e.output_len == len) return &e;
  }
  return nullptr;
}

}  // namespace crypto::api::internal
