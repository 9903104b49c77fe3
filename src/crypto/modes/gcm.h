#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/aes/aes.h"

namespace crypto {

// One 128-bit GHASH table entry; its meaning depends on the GHASH implementation.
struct alignas(16) GhashEntry {
  std::uint64_t w[2];
};

using GhashMultFn = void (*)(std::uint8_t Xi[16], const GhashEntry Htable[16]);
using GhashBlocksFn = void (*)(std::uint8_t Xi[16], const GhashEntry Htable[16],
                               const std::uint8_t* in, std::size_t len);

// Precomputed once per AES key and copied into every message's working context.
struct GcmKey {
  GhashEntry Htable[16];
  GhashMultFn gmult;
  GhashBlocksFn ghash;
  AesBlockFn block;
  // Bit 0: the AVX GHASH was chosen and `block` is AES-NI, so the stitched routines may run.
  std::uint32_t use_hw_gcm_crypt;
};

// The working state of one message.
struct GcmCtx {
  alignas(16) std::uint8_t Yi[16];
  alignas(16) std::uint8_t EKi[16];
  alignas(16) std::uint8_t EK0[16];
  std::uint64_t len_aad;
  std::uint64_t len_msg;
  alignas(16) std::uint8_t Xi[16];
  GcmKey key;
  std::uint32_t mres;
  std::uint32_t ares;
};

void gcm_key_init(GcmKey* gcm_key, const AesKey* aes_key, AesBlockFn block, bool block_is_aesni);

// Chooses and initialises the GHASH implementation for the hash key H (16 bytes).
void gcm_select_ghash(GhashMultFn* out_mult, GhashBlocksFn* out_hash, GhashEntry Htable[16],
                      int* out_is_avx, const std::uint8_t H[16]);

void gcm_set_iv(GcmCtx* ctx, const AesKey* aes_key, const std::uint8_t* iv, std::size_t iv_len);
int gcm_add_aad(GcmCtx* ctx, const std::uint8_t* aad, std::size_t len);
int gcm_encrypt(GcmCtx* ctx, const AesKey* aes_key, const std::uint8_t* in, std::uint8_t* out,
                std::size_t len);
int gcm_decrypt(GcmCtx* ctx, const AesKey* aes_key, const std::uint8_t* in, std::uint8_t* out,
                std::size_t len);
int gcm_encrypt_ctr32(GcmCtx* ctx, const AesKey* aes_key, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t len, AesCtr32Fn ctr);
int gcm_decrypt_ctr32(GcmCtx* ctx, const AesKey* aes_key, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t len, AesCtr32Fn ctr);
// Leaves the 16-byte tag in ctx->Xi.
void gcm_finish(GcmCtx* ctx);

// Expands the AES key with the implementation the capabilities select and returns its CTR
// routine; initialises `gcm_key` (when given) and stores the one-block routine (when asked).
AesCtr32Fn aes_ctr_set_key(AesKey* aes_key, GcmKey* gcm_key, AesBlockFn* out_block,
                           const std::uint8_t* user_key, std::size_t key_bytes);

// Name of the GHASH implementation the dispatch picks right now ("avx", "clmul", "ssse3",
// "portable").
const char* ghash_impl_name();

}  // namespace crypto
