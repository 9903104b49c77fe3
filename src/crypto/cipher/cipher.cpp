/*
 * Drives a CipherCtx through the hooks of a CipherMethod. Init binds the method and creates its
 * state, either through ctrl 0 or as a zeroed block of ctx_size bytes, then copies the IV and
 * calls the init hook. Update forwards to the cipher hook, copy duplicates the state and lets the
 * method repair it, and cleanup runs the method's hook, frees the state and zeroes the context. A
 * context must start zeroed, because init compares ctx->method before anything sets it.
 */
#include "crypto/cipher/cipher.h"

#include <cstring>

#include "crypto/cipher/cipher_error.h"
#include "crypto/core/mem.h"

namespace crypto {

int cipher_ctx_init(CipherCtx* ctx, const CipherMethod* method, const std::uint8_t* key,
                    const std::uint8_t* iv, int enc) {
  // State is released and rebuilt only when the method changes; re-initialising with the same
  // method keeps cipher_data, so a later rekey reuses it.
  if (ctx->method != method) {
    cipher_ctx_cleanup(ctx);
    ctx->method = method;
    if (method->flags & CIPHER_FLAG_CTRL_INIT) {
      if (method->ctrl(ctx, CIPHER_CTRL_INIT, 0, nullptr) != 1) {
        ctx->method = nullptr;
        return 0;
      }
    } else if (method->ctx_size) {
      ctx->cipher_data = mem_zalloc(method->ctx_size);
      if (!ctx->cipher_data) {
        ctx->method = nullptr;
        return 0;
      }
    }
  } else if (method->flags & CIPHER_FLAG_CTRL_INIT) {
    // Same method with CTRL_INIT: ctrl 0 runs again to reset the state, and its result is ignored.
    method->ctrl(ctx, CIPHER_CTRL_INIT, 0, nullptr);
  }
  ctx->encrypt = enc ? 1 : 0;
  ctx->num = 0;
  if (iv && !(method->flags & CIPHER_FLAG_CUSTOM_IV)) std::memcpy(ctx->iv, iv, method->iv_len);
  // Without key, IV or ALWAYS_CALL_INIT the hook is skipped; for example, init(ctx, m, nullptr,
  // nullptr, 1) only sets the direction and returns 1.
  if (key || iv || (method->flags & CIPHER_FLAG_ALWAYS_CALL_INIT))
    return method->init(ctx, key, iv, ctx->encrypt);
  return 1;
}

int cipher_update(CipherCtx* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  return ctx->method->cipher(ctx, out, in, len);
}

int cipher_ctx_ctrl(CipherCtx* ctx, int type, int arg, void* ptr) {
  if (!ctx->method || !ctx->method->ctrl) {
    CIPHER_PUT_ERROR(CIPHER_R_CTRL_NOT_IMPLEMENTED);
    return 0;
  }
  return ctx->method->ctrl(ctx, type, arg, ptr);
}

int cipher_ctx_copy(CipherCtx* out, const CipherCtx* in) {
  cipher_ctx_cleanup(out);
  *out = *in;
  // The byte copy above also copied the state pointer, so a separate block is allocated; otherwise
  // both contexts would free the same state.
  if (in->cipher_data && in->method->ctx_size) {
    out->cipher_data = mem_alloc(in->method->ctx_size);
    if (!out->cipher_data) {
      out->method = nullptr;
      return 0;
    }
    std::memcpy(out->cipher_data, in->cipher_data, in->method->ctx_size);
  }
  if (in->method && (in->method->flags & CIPHER_FLAG_CUSTOM_COPY))
    return in->method->ctrl(const_cast<CipherCtx*>(in), CIPHER_CTRL_COPY, 0, out);
  return 1;
}

void cipher_ctx_cleanup(CipherCtx* ctx) {
  if (ctx->method && ctx->method->cleanup) ctx->method->cleanup(ctx);
  if (ctx->cipher_data) mem_free(ctx->cipher_data);
  // Zeroing leaves method null, so the next init always rebinds and allocates.
  std::memset(ctx, 0, sizeof *ctx);
}

}  // namespace crypto
