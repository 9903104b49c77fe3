/*
 * AES-GCM state records: the key schedule, GCM key and counter function, wrapped with extra fields
 * for the TLS forms; the static_assert keeps the largest within the AEAD state area.
 */
#pragma once

#include <cstdint>

#include "crypto/aes/aes.h"
#include "crypto/cipher/aead.h"
#include "crypto/modes/gcm.h"

namespace crypto {

struct AesGcmCtx {
  AesKey ks;
  GcmKey gcm_key;
  AesCtr32Fn ctr;
};

struct AesGcmTls12Ctx {
  AesGcmCtx gcm;
  std::uint64_t min_next_nonce;
};

struct AesGcmTls13Ctx {
  AesGcmCtx gcm;
  std::uint64_t min_next_nonce;
  std::uint64_t mask;
  std::uint8_t first;
};

static_assert(sizeof(AesGcmTls13Ctx) <= AEAD_CTX_STATE_SIZE, "AEAD state area too small");

}  // namespace crypto
