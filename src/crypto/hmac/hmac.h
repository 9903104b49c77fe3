#pragma once

// HMAC over the library's digests with a fixed-size context that is copied byte for byte and needs
// no allocation, plus the TLS 1.0-1.2 pseudo-random function built on it.

#include <cstddef>
#include <cstdint>

#include "crypto/digest/digest.h"

namespace crypto {

inline constexpr std::size_t HMAC_STATE_SIZE = 400;
inline constexpr std::size_t HMAC_MAX_BLOCK_SIZE = 144;

// One row of the HMAC hash table: the digest's in-place functions on a raw state.
struct HmacMethod {
  const DigestMethod* digest;
  std::size_t chaining_length;
  int (*hash_init)(void* state);
  int (*hash_update)(void* state, const void* data, std::size_t len);
  int (*hash_final)(std::uint8_t* out, void* state);
  int (*state_import)(void* state, const std::uint8_t* words, std::uint64_t bits);
  int (*state_export)(const void* state, std::uint8_t* words, std::uint64_t* bits);
};

enum HmacPhase : std::uint8_t {
  HMAC_NEVER_KEYED = 0,
  HMAC_READY = 1,
  HMAC_IN_PROGRESS = 2,
  HMAC_FINISHED = 3,
};

struct HmacCtx {
  const DigestMethod* digest;
  const HmacMethod* hash_entry;
  alignas(8) std::uint8_t work_state[HMAC_STATE_SIZE];
  alignas(8) std::uint8_t inner_state[HMAC_STATE_SIZE];
  alignas(8) std::uint8_t outer_state[HMAC_STATE_SIZE];
  std::uint8_t phase;
};

void hmac_ctx_init(HmacCtx* ctx) noexcept;
int hmac_ctx_copy(HmacCtx* dst, const HmacCtx* src) noexcept;
// Keys or re-keys the context. With no key and no (or the same) digest on a keyed context it only
// resets to the keyed state. `engine` must be null.
int hmac_init_ex(HmacCtx* ctx, const void* key, std::size_t key_len, const DigestMethod* md,
                 void* engine = nullptr) noexcept;
int HMAC_Update(HmacCtx* ctx, const void* data, std::size_t len) noexcept;
int HMAC_Final(HmacCtx* ctx, std::uint8_t* out, unsigned* out_len) noexcept;
// Selects the table entry for `md`; see hmac_init_ex.
int hmac_method_for_digest(HmacCtx* ctx, const DigestMethod* md) noexcept;
// HMAC in one call; nullptr on failure (the first digest-size bytes of `out` are then zeroed).
std::uint8_t* hmac_oneshot(const DigestMethod* md, const void* key, std::size_t key_len,
                           const void* data, std::size_t data_len, std::uint8_t* out,
                           unsigned* out_len) noexcept;
// Erases the context (all three states and the key-derived pads).
void hmac_ctx_cleanse(HmacCtx* ctx) noexcept;

// TLS 1.0-1.2 PRF over label | seed1 | seed2. With md_md5_sha1() the secret is split into halves
// (sharing the middle byte when its length is odd) for MD5 and SHA-1 and the two outputs XORed.
int tls1_prf_derive(const DigestMethod* md, std::uint8_t* out, std::size_t out_len,
                    const std::uint8_t* secret, std::size_t secret_len, const std::uint8_t* label,
                    std::size_t label_len, const std::uint8_t* seed1, std::size_t seed1_len,
                    const std::uint8_t* seed2, std::size_t seed2_len) noexcept;
// XORs P_hash into `out`.
int tls1_p_hash(std::uint8_t* out, std::size_t out_len, const DigestMethod* md,
                const std::uint8_t* secret, std::size_t secret_len, const std::uint8_t* label,
                std::size_t label_len, const std::uint8_t* seed1, std::size_t seed1_len,
                const std::uint8_t* seed2, std::size_t seed2_len) noexcept;

}  // namespace crypto
