/*
 * Derives keys with HMAC in two stages. hkdf_extract condenses a secret and salt into a
 * pseudorandom key of one digest length. hkdf_expand stretches such a key together with info into
 * up to 255 digest-sized blocks. hkdf_derive runs both stages, keeping the intermediate key on the
 * stack and wiping it afterwards. Each entry point rejects extendable-output digests, and the
 * expand paths zero the caller's output on any failure.
 */
#include "crypto/hkdf/hkdf.h"

#include <cstring>

#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"
#include "crypto/hmac/hmac.h"

namespace crypto {

namespace {
// Extendable-output digests have no fixed output length, so every entry point refuses them.
bool is_xof(const DigestMethod* md) { return md->flags & EVP_MD_FLAG_XOF; }
}  // namespace

int hkdf_extract(std::uint8_t* out, std::size_t* out_len, const DigestMethod* md,
                 const std::uint8_t* secret, std::size_t secret_len, const std::uint8_t* salt,
                 std::size_t salt_len) noexcept {
  if (is_xof(md)) {
    CRYPTO_PUT_ERROR(ERR_LIB_HKDF, 101);
    return 0;
  }
  unsigned len = 0;
  if (hmac_oneshot(md, salt, salt_len, secret, secret_len, out, &len) == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_HKDF, ERR_LIB_HMAC);
    return 0;
  }
  // out must have room for md_size bytes, the length this check expects HMAC to have written.
  CRYPTO_CHECK(len == md->md_size);
  *out_len = len;
  return 1;
}

int hkdf_expand(std::uint8_t* out, std::size_t out_len, const DigestMethod* md,
                const std::uint8_t* prk, std::size_t prk_len, const std::uint8_t* info,
                std::size_t info_len) noexcept {
  if (is_xof(md)) {
    cleanse(out, out_len);
    CRYPTO_PUT_ERROR(ERR_LIB_HKDF, 101);
    return 0;
  }
  const std::size_t h = md->md_size;
  // Rejects a sum that wraps and any request needing more than 255 blocks, the most the one-byte
  // counter can number.
  if (out_len + h < out_len || (out_len + h - 1) / h > 255) {
    cleanse(out, out_len);
    CRYPTO_PUT_ERROR(ERR_LIB_HKDF, HKDF_R_OUTPUT_TOO_LARGE);
    return 0;
  }
  // Blocks needed, rounded up. With a 32-byte digest, out_len 100 gives n = 4, and the last block
  // supplies 4 bytes.
  const std::size_t n = (out_len + h - 1) / h;
  HmacCtx ctx;
  hmac_ctx_init(&ctx);
  std::uint8_t T[EVP_MAX_MD_SIZE];
  unsigned t_len = 0;
  // A zero-length output skips keying HMAC and never enters the loop.
  bool ok = n == 0 || hmac_init_ex(&ctx, prk, prk_len, md);
  std::size_t done = 0;
  for (std::size_t i = 1; ok && i <= n; ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    // Later blocks reuse the key set on the first pass and chain the previous block, so block i is
    // HMAC(prk, T(i-1) || info || i).
    if (i > 1) ok = hmac_init_ex(&ctx, nullptr, 0, nullptr) && HMAC_Update(&ctx, T, t_len);
    ok = ok && HMAC_Update(&ctx, info, info_len) && HMAC_Update(&ctx, &counter, 1) &&
         HMAC_Final(&ctx, T, &t_len) && t_len == h;
    if (ok) {
      const std::size_t take = out_len - done < h ? out_len - done : h;
      std::memcpy(out + done, T, take);
      done += take;
    }
  }
  // The last block and the HMAC state hold key-derived bytes, so both are wiped on success as well
  // as on failure.
  cleanse(T, sizeof T);
  hmac_ctx_cleanse(&ctx);
  if (!ok) {
    cleanse(out, out_len);
    CRYPTO_PUT_ERROR(ERR_LIB_HKDF, ERR_LIB_HMAC);
    return 0;
  }
  return 1;
}

int hkdf_derive(std::uint8_t* out, std::size_t out_len, const DigestMethod* md,
                const std::uint8_t* secret, std::size_t secret_len, const std::uint8_t* salt,
                std::size_t salt_len, const std::uint8_t* info, std::size_t info_len) noexcept {
  if (is_xof(md)) {
    cleanse(out, out_len);
    CRYPTO_PUT_ERROR(ERR_LIB_HKDF, 101);
    return 0;
  }
  std::uint8_t prk[EVP_MAX_MD_SIZE];
  unsigned prk_len = 0;
  if (hmac_oneshot(md, salt, salt_len, secret, secret_len, prk, &prk_len) == nullptr) {
    cleanse(prk, sizeof prk);
    cleanse(out, out_len);
    CRYPTO_PUT_ERROR(ERR_LIB_HKDF, ERR_LIB_HMAC);
    return 0;
  }
  const int ok = hkdf_expand(out, out_len, md, prk, prk_len, info, info_len);
  cleanse(prk, sizeof prk);
  return ok;
}

}  // namespace crypto
