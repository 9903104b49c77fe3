// Ed25519, Ed25519ctx and Ed25519ph signatures (RFC 8032).
#include <cstdlib>
#include <cstring>

#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"
#include "crypto/curve25519/curve25519.h"
#include "crypto/curve25519/internal/edwards25519.h"
#include "crypto/digest/sha.h"
#include "crypto/rand/rand.h"

namespace crypto {

namespace {

using namespace ed25519_internal;

constexpr int kInvalidArgument = 14;
// Only the 32 characters are copied into the prefix, never the terminating NUL, so the flag byte
// follows them directly.
constexpr char kDomPrefix[] = "SigEd25519 no Ed25519 collisions";

// Clears the low three bits, which makes the scalar a multiple of 8. It also clears bit 255 and
// sets bit 254, so s[31] ends between 0x40 and 0x7F, which keeps the a[31] <= 127 rule of
// base_mult; for example s[31] = 0xFF becomes 0x7F.
void clamp(uint8_t s[32]) {
  s[0] &= 0xF8;
  s[31] &= 0x3F;
  s[31] |= 0x40;
}

// The dom2 prefix of the variant with its context rules; 0 (and an error) when they are broken.
int build_prefix(Ed25519Variant variant, const uint8_t* context, size_t context_len,
                 uint8_t prefix[289], size_t* prefix_len) {
  CRYPTO_CHECK(variant == Ed25519Variant::kPure || variant == Ed25519Variant::kContext ||
               variant == Ed25519Variant::kPrehash);
  if (context_len > 0 && context == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, kInvalidArgument);
    return 0;
  }
  // The pure variant takes no context, the context variant needs 1 to 255 bytes, and prehash takes
  // 0 to 255; 289 = 34 + 255 is the largest prefix.
  if (context_len > 255 || (variant == Ed25519Variant::kPure && context_len != 0) ||
      (variant == Ed25519Variant::kContext && context_len == 0)) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, kInvalidArgument);
    return 0;
  }
  std::memset(prefix, 0, 289);
  if (variant == Ed25519Variant::kPure) {
    *prefix_len = 0;
    return 1;
  }
  // The prefix is 32 fixed bytes, then a flag byte that is 1 only for prehash, a length byte and
  // the context itself; a 5-byte context gives prefix_len 39.
  std::memcpy(prefix, kDomPrefix, 32);
  prefix[32] = variant == Ed25519Variant::kPrehash ? 1 : 0;
  prefix[33] = static_cast<uint8_t>(context_len);
  if (context_len) std::memcpy(prefix + 34, context, context_len);
  *prefix_len = 34 + context_len;
  return 1;
}

}  // namespace

// Zero-length pieces are skipped, so a null pointer with length 0, such as the pure variant's
// empty prefix, never reaches sha512_update.
void ed25519_hash_pieces(uint8_t out[64], const uint8_t* p1, size_t len1, const uint8_t* p2,
                         size_t len2, const uint8_t* p3, size_t len3, const uint8_t* p4,
                         size_t len4) {
  Sha512State st;
  sha512_init(&st);
  if (len1) sha512_update(&st, p1, len1);
  if (len2) sha512_update(&st, p2, len2);
  if (len3) sha512_update(&st, p3, len3);
  if (len4) sha512_update(&st, p4, len4);
  sha512_final(out, &st);
}

void ed25519_key_pair_from_seed(uint8_t out_public_key[32], uint8_t out_private_key[64],
                                const uint8_t seed[32]) {
  uint8_t h[64];
  sha512_oneshot(seed, 32, h);
  clamp(h);
  P3 A;
  base_mult(&A, h);
  p3_to_bytes(out_public_key, &A);
  // The 64-byte private key is the seed followed by the public key: signing rehashes the first
  // half and reads the public key from the second.
  std::memcpy(out_private_key, seed, 32);
  std::memcpy(out_private_key + 32, out_public_key, 32);
  mem_cleanse(h, sizeof(h));
  mem_cleanse(&A, sizeof(A));
}

int ed25519_generate_key_pair(uint8_t out_public_key[32], uint8_t out_private_key[64]) {
  // The plain request of rand_bytes, as for X25519 keys: the zero caller input is not mixed in.
  static const uint8_t kZeros[32] = {0};
  uint8_t seed[32];
  rand_bytes_with_additional(seed, sizeof(seed), kZeros, 0);
  ed25519_key_pair_from_seed(out_public_key, out_private_key, seed);
  mem_cleanse(seed, sizeof(seed));
  return 1;
}

int ed25519_sign_message(Ed25519Variant variant, uint8_t out_signature[64], const uint8_t* message,
                         size_t message_len, const uint8_t private_key[64], const uint8_t* context,
                         size_t context_len) {
  // Prehash signs a 64-byte digest in place of the message, and any other length is refused before
  // anything secret is derived.
  if (variant == Ed25519Variant::kPrehash && message_len != 64) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, kInvalidArgument);
    return 0;
  }
  uint8_t h[64];
  sha512_oneshot(private_key, 32, h);
  clamp(h);
  uint8_t prefix[289];
  size_t prefix_len = 0;
  if (!build_prefix(variant, context, context_len, prefix, &prefix_len)) {
    mem_cleanse(h, sizeof(h));
    return 0;
  }
  uint8_t r[64];
  // The nonce r is hashed from the upper half of the hashed seed and the message, so equal key,
  // context and message give equal signatures.
  ed25519_hash_pieces(r, prefix, prefix_len, h + 32, 32, message, message_len, nullptr, 0);
  scalar_reduce(r);
  P3 R;
  base_mult(&R, r);
  uint8_t sig[64];
  p3_to_bytes(sig, &R);
  uint8_t k[64];
  // k hashes R (now in sig[0..31]), the stored public key and the message. S = k a + r mod L then
  // fills the second half of sig, where a is the clamped first 32 bytes of h.
  ed25519_hash_pieces(k, prefix, prefix_len, sig, 32, private_key + 32, 32, message, message_len);
  scalar_reduce(k);
  scalar_mul_add(sig + 32, k, h, r);
  std::memcpy(out_signature, sig, 64);
  mem_cleanse(k, sizeof(k));
  mem_cleanse(&R, sizeof(R));
  mem_cleanse(h, sizeof(h));
  mem_cleanse(r, sizeof(r));
  return 1;
}

int ed25519_verify_signature(Ed25519Variant variant, const uint8_t* message, size_t message_len,
                             const uint8_t signature[64], const uint8_t public_key[32],
                             const uint8_t* context, size_t context_len) {
  if (variant == Ed25519Variant::kPrehash && message_len != 64) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, kInvalidArgument);
    return 0;
  }
  // Any of the top three bits set makes S at least 2^253, which is already above L.
  if (signature[63] & 0xE0) return 0;
  // S < L, compared as four 64-bit words from the top (S is public).
  static const uint64_t kOrder[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};
  uint64_t s_words[4];
  for (int i = 0; i < 4; i++) {
    s_words[i] = 0;
    for (int b = 7; b >= 0; b--) s_words[i] = (s_words[i] << 8) | signature[32 + 8 * i + b];
  }
  for (int i = 3;; i--) {
    if (s_words[i] > kOrder[i]) return 0;
    if (s_words[i] < kOrder[i]) break;
    if (i == 0) return 0;  // S = L
  }
  uint8_t prefix[289];
  size_t prefix_len = 0;
  if (!build_prefix(variant, context, context_len, prefix, &prefix_len)) return 0;
  P3 A;
  if (!p3_from_bytes_vartime(&A, public_key)) return 0;
  uint8_t k[64];
  ed25519_hash_pieces(k, prefix, prefix_len, signature, 32, public_key, 32, message, message_len);
  scalar_reduce(k);
  // Negating X and T turns A into -A, so the product below is S B - k A, which equals R for a
  // valid signature; its encoding is compared with the R half.
  fe25519::neg(&A.X, &A.X);
  fe25519::neg(&A.T, &A.T);
  P2 R;
  double_scalar_mult_vartime(&R, k, &A, signature + 32);
  uint8_t rcheck[32];
  p2_to_bytes(rcheck, &R);
  return mem_ct_compare(rcheck, signature, 32) == 0;
}

}  // namespace crypto
