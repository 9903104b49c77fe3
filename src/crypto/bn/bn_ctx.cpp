// Scratch contexts: temporary BigNum values handed out in nested frames.
#include <cstdlib>
#include <new>
#include <vector>

#include "crypto/bn/bignum.h"
#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"

namespace crypto {

// Numbers are handed out from a pool in nested start/get/end frames. Any failure sets a sticky
// error, after which start and end do nothing and get returns null.
struct BnCtx {
  std::vector<BigNum*>* bignums = nullptr;  // pool, created on the first request
  // Holds the used counts saved by bn_ctx_start, with depth entries in use out of capacity.
  size_t* frames = nullptr;
  size_t depth = 0;
  size_t capacity = 0;
  size_t used = 0;
  bool error = false;
  // Set when a frame could not be pushed, so that the next bn_ctx_get records the error.
  bool defer_error = false;
};

BnCtx* bn_ctx_new() {
  auto* ctx = new (std::nothrow) BnCtx();
  if (ctx == nullptr) BN_PUSH(BN_R_ALLOC_FAILED);
  return ctx;
}

void bn_ctx_free(BnCtx* ctx) {
  if (ctx == nullptr) return;
  // All frames must be ended before freeing unless the context has failed.
  BN_CHECK(ctx->used == 0 || ctx->error);
  if (ctx->bignums != nullptr) {
    for (BigNum* bn : *ctx->bignums) bignum_free(bn);
    delete ctx->bignums;
  }
  std::free(ctx->frames);
  delete ctx;
}

void bn_ctx_start(BnCtx* ctx) {
  if (ctx->error) return;
  if (ctx->depth == ctx->capacity) {
    // Frame capacity grows 32, 48, 72 and so on; on realloc failure the old array stays.
    size_t new_cap = ctx->capacity == 0 ? 32 : ctx->capacity * 3 / 2;
    auto* grown = static_cast<size_t*>(std::realloc(ctx->frames, new_cap * sizeof(size_t)));
    if (grown == nullptr) {
      ctx->error = true;
      ctx->defer_error = true;
      return;
    }
    ctx->frames = grown;
    ctx->capacity = new_cap;
  }
  ctx->frames[ctx->depth++] = ctx->used;
}

BigNum* bn_ctx_get(BnCtx* ctx) {
  if (ctx->error) {
    if (ctx->defer_error) {
      BN_PUSH(BN_R_TOO_MANY_TEMPORARY_VARIABLES);
      ctx->defer_error = false;
    }
    return nullptr;
  }
  if (ctx->bignums == nullptr) {
    ctx->bignums = new (std::nothrow) std::vector<BigNum*>();
    if (ctx->bignums == nullptr) {
      ctx->error = true;
      return nullptr;
    }
  }
  // Pooled numbers are reused, and a new one is made only when all are in use. A throwing
  // push_back is caught, so no exception escapes.
  if (ctx->used == ctx->bignums->size()) {
    BigNum* bn = bignum_new();
    bool pushed = false;
    if (bn != nullptr) {
      try {
        ctx->bignums->push_back(bn);
        pushed = true;
      } catch (const std::bad_alloc&) {
      }
    }
    if (!pushed) {
      BN_PUSH(BN_R_TOO_MANY_TEMPORARY_VARIABLES);
      bignum_free(bn);
      ctx->error = true;
      return nullptr;
    }
  }
  BigNum* ret = (*ctx->bignums)[ctx->used];
  // A reused number comes back as zero but keeps its word array.
  ret->width = 0;
  ret->neg = 0;
  ctx->used++;
  return ret;
}

void bn_ctx_end(BnCtx* ctx) {
  if (ctx->error) return;
  BN_CHECK(ctx->depth > 0);
  // Restores used to its value at the matching start, returning every number got since then to the
  // pool.
  ctx->used = ctx->frames[--ctx->depth];
}

BigNum* bn_resized_from_ctx(const BigNum* bn, size_t n, BnCtx* ctx) {
  // An input already wide enough is returned itself with its width unchanged, after asserting that
  // its words from n up are zero.
  if (static_cast<size_t>(bn->width) >= n) {
    BN_CHECK_CT(bn_fits_in_words(bn, n));
    return const_cast<BigNum*>(bn);
  }
  BigNum* ret = bn_ctx_get(ctx);
  if (ret == nullptr || !bignum_copy(ret, bn) || !bn_resize_words(ret, n)) return nullptr;
  return ret;
}

int bn_rshift_secret_shift(BigNum* r, const BigNum* a, unsigned n, BnCtx* ctx) {
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* tmp = bn_ctx_get(ctx);
  if (tmp == nullptr || !bignum_copy(r, a) ||
      !bn_expand_words(tmp, static_cast<size_t>(r->width))) {
    goto err;
  }
  {
    size_t width = static_cast<size_t>(r->width);
    // Step k shifts by 2^k into tmp and keeps the result only when bit k of n is set, so the
    // number of steps depends on the width alone. Example: width 2 runs k = 0..7.
    for (unsigned k = 0; ((64 * width) >> k) != 0; k++) {
      bn_rshift_words(tmp->d, r->d, 1u << k, width);
      BN_ULONG mask = 0 - static_cast<BN_ULONG>((n >> k) & 1);
      bn_select_words(r->d, mask, tmp->d, r->d, width);
    }
  }
  ret = 1;
err:
  // Both success and failure pass through here, so the frame is always closed.
  bn_ctx_end(ctx);
  return ret;
}

}  // namespace crypto
