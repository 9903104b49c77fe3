/*
 * Runs AEAD operations through the function table of an AeadMethod held in an AeadCtx.
 * Initialisation checks the key length, then calls the method's init or init_with_direction, and
 * clears ctx->method if either step fails. Seal and open check that buffers do not overlap and
 * that sizes fit, then call seal_scatter, open, or the open_gather fallback. On every failure they
 * zero the whole output area and set the reported length to 0. Cleanup runs the method's own
 * cleanup hook and then wipes the context.
 */
#include "crypto/cipher/aead.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/cipher/cipher_error.h"
#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"

namespace crypto {

// Records the error with the cipher library code and the caller's file and line.
void cipher_put_error(int reason, const char* file, int line) {
  error_queue_push(ERR_LIB_CIPHER, reason, file, line);
}

namespace {

// Two ranges alias when they overlap at all.
bool buffers_alias(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b,
                   std::size_t b_len) {
  // Empty ranges never alias; otherwise the half-open ranges are compared.
  if (a_len == 0 || b_len == 0) return false;
  auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
  return x < y + b_len && y < x + a_len;
}

// In-place operation (same start) is allowed for input/output pairs.
bool check_alias(const std::uint8_t* in, std::size_t in_len, const std::uint8_t* out,
                 std::size_t out_len) {
  // Overlap is accepted only when both buffers start at the same address, which is in-place
  // operation.
  if (!buffers_alias(in, in_len, out, out_len)) return true;
  return in == out;
}

// Skips memset when n is 0, so a null pointer with zero length never reaches it.
void zero(std::uint8_t* p, std::size_t n) {
  if (n) std::memset(p, 0, n);
}

}  // namespace

void noop_cleanup(AeadCtx*) {}

void aead_ctx_zero(AeadCtx* ctx) { std::memset(ctx, 0, sizeof *ctx); }

int aead_ctx_init(AeadCtx* ctx, const AeadMethod* method, const std::uint8_t* key,
                  std::size_t key_len, std::size_t requested_tag_len) {
  // Methods that offer only init_with_direction fail here. The init_with_direction hook is
  // therefore never called from this path, whatever direction is passed below.
  if (!method->init) {
    CIPHER_PUT_ERROR(CIPHER_R_NO_DIRECTION_SET);
    ctx->method = nullptr;
    return 0;
  }
  return aead_ctx_init_with_direction(ctx, method, key, key_len, requested_tag_len,
                                      AEAD_DIRECTION_OPEN);
}

int aead_ctx_init_with_direction(AeadCtx* ctx, const AeadMethod* method, const std::uint8_t* key,
                                 std::size_t key_len, std::size_t requested_tag_len,
                                 AeadDirection direction) {
  // The key length is checked before the method is stored, so a context that fails here holds no
  // method.
  if (key_len != method->key_len) {
    CIPHER_PUT_ERROR(CIPHER_R_UNSUPPORTED_KEY_SIZE);
    ctx->method = nullptr;
    return 0;
  }
  ctx->method = method;
  int ok;
  // When both hooks exist, init wins and direction is ignored.
  if (method->init) {
    ok = method->init(ctx, key, key_len, requested_tag_len);
  } else if (method->init_with_direction) {
    ok = method->init_with_direction(ctx, key, key_len, requested_tag_len, direction);
  } else {
    CIPHER_PUT_ERROR(CIPHER_R_NO_DIRECTION_SET);
    ok = 0;
  }
  // Clearing the method on failure keeps aead_ctx_cleanup from calling that method's cleanup hook.
  if (!ok) ctx->method = nullptr;
  return ok;
}

void aead_ctx_cleanup(AeadCtx* ctx) {
  // The method is cleared before the struct is wiped, so a second cleanup is a no-op.
  if (ctx->method && ctx->method->cleanup) ctx->method->cleanup(ctx);
  ctx->method = nullptr;
  mem_cleanse(ctx, sizeof *ctx);
}

AeadCtx* aead_ctx_new() {
  // Returns null if allocation fails; zeroing leaves method null, so freeing a fresh context calls
  // no hook.
  auto* ctx = new (std::nothrow) AeadCtx;
  if (ctx) aead_ctx_zero(ctx);
  return ctx;
}

void aead_ctx_free(AeadCtx* ctx) {
  if (!ctx) return;
  aead_ctx_cleanup(ctx);
  delete ctx;
}

int aead_seal(AeadCtx* ctx, std::uint8_t* out, std::size_t* out_len, std::size_t max_out_len,
              const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
              std::size_t in_len, const std::uint8_t* ad, std::size_t ad_len) {
  const std::size_t overhead = ctx->method->overhead;
  std::size_t tag_written = 0;
  // Catches a sum that wraps: in_len = SIZE_MAX - 3 with overhead 16 wraps to 12.
  if (in_len + overhead < in_len) {
    CIPHER_PUT_ERROR(CIPHER_R_TOO_LARGE);
  } else if (max_out_len < in_len) {
    CIPHER_PUT_ERROR(CIPHER_R_BUFFER_TOO_SMALL);
  } else if (!check_alias(in, in_len, out, max_out_len)) {
    CIPHER_PUT_ERROR(CIPHER_R_OUTPUT_ALIASES_INPUT);
  } else if (ctx->method->seal_scatter(ctx, out, out + in_len, &tag_written, max_out_len - in_len,
                                       nonce, nonce_len, in, in_len, nullptr, 0, ad, ad_len)) {
    *out_len = in_len + tag_written;
    return 1;
  }
  // Clears the whole output on failure so no partial ciphertext is left in it.
  zero(out, max_out_len);
  *out_len = 0;
  return 0;
}

int aead_open(const AeadCtx* ctx, std::uint8_t* out, std::size_t* out_len, std::size_t max_out_len,
              const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
              std::size_t in_len, const std::uint8_t* ad, std::size_t ad_len) {
  // Overlap is checked across the whole output capacity, not just the plaintext length.
  if (!check_alias(in, in_len, out, max_out_len)) {
    CIPHER_PUT_ERROR(CIPHER_R_OUTPUT_ALIASES_INPUT);
  } else if (ctx->method->open) {
    if (ctx->method->open(const_cast<AeadCtx*>(ctx), out, out_len, max_out_len, nonce, nonce_len,
                          in, in_len, ad, ad_len))
      return 1;
  } else {
    // Opening with a context that was never initialised is a caller error.
    CRYPTO_CHECK(ctx->tag_len);
    // Fallback when the method has no open hook: the tag is the last tag_len bytes of the input,
    // so in_len = 100 with tag_len = 16 gives 84 plaintext bytes and a tag at in + 84.
    const std::size_t tag_len = ctx->tag_len;
    // Input shorter than a tag cannot be valid and is reported as a decrypt failure.
    if (in_len < tag_len) {
      CIPHER_PUT_ERROR(CIPHER_R_BAD_DECRYPT);
    } else {
      const std::size_t p = in_len - tag_len;
      if (max_out_len < p) {
        CIPHER_PUT_ERROR(CIPHER_R_BUFFER_TOO_SMALL);
      } else if (aead_open_gather(ctx, out, nonce, nonce_len, in, p, in + p, tag_len, ad, ad_len)) {
        *out_len = p;
        return 1;
      }
    }
  }
  zero(out, max_out_len);
  *out_len = 0;
  return 0;
}

int aead_seal_scatter(AeadCtx* ctx, std::uint8_t* out, std::uint8_t* out_tag,
                      std::size_t* out_tag_len, std::size_t max_out_tag_len,
                      const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
                      std::size_t in_len, const std::uint8_t* extra_in, std::size_t extra_in_len,
                      const std::uint8_t* ad, std::size_t ad_len) {
  // The ciphertext may be written in place over the input, but the tag buffer must overlap neither
  // of them.
  if (!check_alias(in, in_len, out, in_len) ||
      buffers_alias(out, in_len, out_tag, max_out_tag_len) ||
      buffers_alias(in, in_len, out_tag, max_out_tag_len)) {
    CIPHER_PUT_ERROR(CIPHER_R_OUTPUT_ALIASES_INPUT);
  } else if (extra_in_len != 0 && !ctx->method->extra_in_supported) {
    CIPHER_PUT_ERROR(CIPHER_R_INVALID_OPERATION);
  } else if (ctx->method->seal_scatter(ctx, out, out_tag, out_tag_len, max_out_tag_len, nonce,
                                       nonce_len, in, in_len, extra_in, extra_in_len, ad, ad_len)) {
    return 1;
  }
  // Both output areas are cleared, and the tag length is reset, on any failure.
  zero(out, in_len);
  zero(out_tag, max_out_tag_len);
  *out_tag_len = 0;
  return 0;
}

int aead_open_gather(const AeadCtx* ctx, std::uint8_t* out, const std::uint8_t* nonce,
                     std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                     const std::uint8_t* in_tag, std::size_t in_tag_len, const std::uint8_t* ad,
                     std::size_t ad_len) {
  if (!check_alias(in, in_len, out, in_len)) {
    CIPHER_PUT_ERROR(CIPHER_R_OUTPUT_ALIASES_INPUT);
  } else if (!ctx->method->open_gather) {
    CIPHER_PUT_ERROR(CIPHER_R_CTRL_NOT_IMPLEMENTED);
  } else if (ctx->method->open_gather(ctx, out, nonce, nonce_len, in, in_len, in_tag, in_tag_len,
                                      ad, ad_len)) {
    return 1;
  }
  zero(out, in_len);
  return 0;
}

// State export is optional, so a missing hook is reported rather than called.
int aead_ctx_serialize_state(const AeadCtx* ctx, CBB* cbb) {
  if (!ctx->method->serialize_state) {
    CIPHER_PUT_ERROR(CIPHER_R_CTRL_NOT_IMPLEMENTED);
    return 0;
  }
  return ctx->method->serialize_state(ctx, cbb);
}

int aead_ctx_deserialize_state(AeadCtx* ctx, CBS* cbs) {
  if (!ctx->method->deserialize_state) {
    CIPHER_PUT_ERROR(CIPHER_R_CTRL_NOT_IMPLEMENTED);
    return 0;
  }
  return ctx->method->deserialize_state(ctx, cbs);
}

}  // namespace crypto
