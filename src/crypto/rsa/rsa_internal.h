#pragma once
// Marks a value derived from secrets as public for valgrind's constant-time check: a verdict the
// code may branch on (the fault check matched, a padding was well formed, and the message
// position once it was). A no-op outside valgrind.

#include <cstddef>
#include <cstdint>

#include "crypto/rsa/rsa.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define RSA_DECLASSIFY(p, n) (void)VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
#define RSA_DECLASSIFY(p, n) ((void)0)
#endif

namespace crypto::internal {
template <typename T>
inline T rsa_declassify(T v) {
  RSA_DECLASSIFY(&v, sizeof(v));
  return v;
}
}  // namespace crypto::internal

namespace crypto {
// The public-key operation on k big-endian bytes: out = in^e mod n, refusing in >= n.
bool rsa_public_transform(RsaKey* key, uint8_t* out, const uint8_t* in, size_t k, BnCtx* ctx);
}  // namespace crypto
