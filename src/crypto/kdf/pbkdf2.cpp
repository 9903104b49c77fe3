/*
 * Implements PBKDF2 by keying one HMAC context with the password and copying it for every HMAC
 * call. Each output block is the XOR of an iteration chain that starts from HMAC(salt ‖ big-endian
 * block index).
 */
#include <cstring>

#include "crypto/core/byteorder.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/hmac/hmac.h"
#include "crypto/kdf/kdf.h"

namespace crypto {

int pbkdf2_hmac(const DigestMethod* md, const std::uint8_t* password, std::size_t password_len,
                const std::uint8_t* salt, std::size_t salt_len, std::uint64_t iterations,
                std::uint8_t* out, std::size_t out_len) noexcept {
  const std::size_t h = md == nullptr ? 0 : md->md_size;
  // The block count is rounded up (100 bytes with a 32-byte digest gives 4) and must fit the
  // 32-bit counter.
  if (md == nullptr || (md->flags & EVP_MD_FLAG_XOF) || h == 0 || h > EVP_MAX_MD_SIZE ||
      iterations == 0 || out_len / h + (out_len % h != 0) > 0xFFFFFFFFull) {
    if (out != nullptr) cleanse(out, out_len);
    CRYPTO_PUT_ERROR(ERR_LIB_EVP, KDF_R_INVALID_PARAMETERS);
    return 0;
  }
  // The key is keyed once; each HMAC below starts from a copy of that keyed state.
  HmacCtx keyed, ctx;
  hmac_ctx_init(&keyed);
  hmac_ctx_init(&ctx);
  std::uint8_t u[EVP_MAX_MD_SIZE], t[EVP_MAX_MD_SIZE];
  unsigned u_len = 0;
  bool ok = hmac_init_ex(&keyed, password, password_len, md) == 1;
  std::size_t done = 0;
  // Block indices start at 1. An empty output still keys the context, derives nothing and
  // succeeds.
  for (std::uint32_t block = 1; ok && done < out_len; ++block) {
    std::uint8_t counter[4];
    store_be32(counter, block);
    ok = hmac_ctx_copy(&ctx, &keyed) == 1 && HMAC_Update(&ctx, salt, salt_len) == 1 &&
         HMAC_Update(&ctx, counter, sizeof counter) == 1 && HMAC_Final(&ctx, u, &u_len) == 1 &&
         u_len == h;
    if (ok) std::memcpy(t, u, h);
    // Each further iteration hashes the previous U and folds it into T.
    for (std::uint64_t i = 1; ok && i < iterations; ++i) {
      ok = hmac_ctx_copy(&ctx, &keyed) == 1 && HMAC_Update(&ctx, u, h) == 1 &&
           HMAC_Final(&ctx, u, &u_len) == 1 && u_len == h;
      for (std::size_t k = 0; ok && k < h; ++k) t[k] ^= u[k];
    }
    if (ok) {
      // The last block is truncated to the bytes still needed.
      const std::size_t take = out_len - done < h ? out_len - done : h;
      std::memcpy(out + done, t, take);
      done += take;
    }
  }
  cleanse(u, sizeof u);
  cleanse(t, sizeof t);
  hmac_ctx_cleanse(&ctx);
  hmac_ctx_cleanse(&keyed);
  if (!ok) {
    cleanse(out, out_len);
    CRYPTO_PUT_ERROR(ERR_LIB_EVP, ERR_LIB_HMAC);
    return 0;
  }
  return 1;
}

}  // namespace crypto
