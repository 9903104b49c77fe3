// The RSA key record, its caches, the raw public and private operations and PKCS #1 v1.5
// signatures.

#include <cstring>
#include <mutex>
#include <new>

#include "crypto/bn/number_theory.h"
#include "crypto/core/ct.h"
#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/fork_generation.h"
#include "crypto/core/mem.h"
#include "crypto/core/refcount.h"
#include "crypto/digest/digest.h"
#include "crypto/rsa/rsa.h"
#include "crypto/rsa/rsa_internal.h"

#define RSA_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_RSA, (reason))

namespace crypto {
namespace {

const RsaMethod kDefaultMethod{};

// Takes a reference so the field is also nulled, and later frees or null checks on it stay
// harmless.
void free_bn(BigNum*& bn) {
  bignum_free(bn);
  bn = nullptr;
}

// ---- Blinding -----------------------------------------------------------------------------------

RsaBlinding* blinding_new() {
  auto* b = static_cast<RsaBlinding*>(mem_zalloc(sizeof(RsaBlinding)));
  if (b == nullptr) return nullptr;
  b->A = bignum_new();
  b->Ai = bignum_new();
  if (b->A == nullptr || b->Ai == nullptr) {
    bignum_free(b->A);
    bignum_free(b->Ai);
    mem_free(b);
    return nullptr;
  }
  b->counter = 31;  // the first use draws r
  return b;
}

void blinding_free(RsaBlinding* b) {
  if (b == nullptr) return;
  bignum_free(b->A);
  bignum_free(b->Ai);
  mem_free(b);
}

// Draws a fresh r: A = r^e R, Ai = r^-1 R (mod n). The inverse is taken of a randomised value so
// the variable-time inversion never sees r itself.
int blinding_refresh(RsaBlinding* b, const BigNum* e, const MontCtx* mont, BnCtx* ctx) {
  const BigNum* n = &mont->N;
  int ret = 0;
  int no_inverse = 0;
  bn_ctx_start(ctx);
  BigNum* mask = bn_ctx_get(ctx);
  // With r = A drawn in [1, n): from_montgomery gives r·R^-1, and the mask multiply gives
  // m·r·R^-2. Inversion then gives m^-1·r^-1·R^2, and the second mask multiply leaves r^-1·R. A is
  // finally raised to e and put into Montgomery form as r^e·R.
  if (mask == nullptr || !bn_rand_range(b->A, 1, n) ||
      !bn_from_montgomery_copy(b->Ai, b->A, mont, ctx) || BN_is_negative(b->Ai) ||
      BN_ucmp(b->Ai, n) >= 0 || !bn_rand_range(mask, 1, n) ||
      !bn_mod_mul_montgomery(b->Ai, mask, b->Ai, mont, ctx) ||
      !bn_mod_inverse_odd(b->Ai, &no_inverse, b->Ai, n, ctx) ||
      !bn_mod_mul_montgomery(b->Ai, mask, b->Ai, mont, ctx) ||
      !bn_mod_exp_mont(b->A, b->A, e, n, ctx, mont) || !bn_to_montgomery(b->A, b->A, mont, ctx)) {
    // On failure A and Ai may be half-updated. The caller resets the counter so the next use
    // redraws.
    RSA_PUSH(ERR_INTERNAL);
  } else {
    ret = 1;
  }
  bn_ctx_end(ctx);
  return ret;
}

// Checks out one cached blinding under key->lock and marks it in use. The returned index must be
// handed back to blinding_release.
RsaBlinding* blinding_get(RsaKey* key, size_t* index) {
  uint64_t gen = fork_generation();
  std::unique_lock guard(key->lock);
  // When fork_generation returns a new value, every cached blinding is set to redraw r on its next
  // use, so values from before the change are never reused. None may be checked out at that
  // moment.
  if (gen != key->blinding_generation) {
    for (size_t i = 0; i < key->num_blindings; i++) {
      CRYPTO_CHECK(key->blindings_inuse[i] == 0);
      key->blindings[i]->counter = 31;
    }
    key->blinding_generation = gen;
  }
  if (key->num_blindings > 0) {
    // memchr finds the first slot whose in-use byte is 0.
    void* free_slot = std::memchr(key->blindings_inuse, 0, key->num_blindings);
    if (free_slot != nullptr) {
      size_t i = static_cast<size_t>(static_cast<uint8_t*>(free_slot) - key->blindings_inuse);
      key->blindings_inuse[i] = 1;
      *index = i;
      return key->blindings[i];
    }
  }
  // At the cap with every slot busy, a throwaway blinding is returned with index
  // MAX_BLINDINGS_PER_RSA. That index tells blinding_release to free it rather than clear a slot.
  if (key->num_blindings >= MAX_BLINDINGS_PER_RSA) {
    *index = MAX_BLINDINGS_PER_RSA;
    return blinding_new();
  }
  // Capacity goes 0 to 1, then doubles (2, 4, ...) up to the cap. New slots get fresh blindings,
  // and the first new one is handed out.
  size_t new_count = key->num_blindings == 0 ? 1 : 2 * key->num_blindings;
  if (new_count > MAX_BLINDINGS_PER_RSA) new_count = MAX_BLINDINGS_PER_RSA;
  auto** arr = static_cast<RsaBlinding**>(mem_zalloc(new_count * sizeof(RsaBlinding*)));
  auto* inuse = static_cast<uint8_t*>(mem_zalloc(new_count));
  bool ok = arr != nullptr && inuse != nullptr;
  if (ok) {
    for (size_t i = 0; i < key->num_blindings; i++) arr[i] = key->blindings[i];
    if (key->num_blindings != 0) std::memcpy(inuse, key->blindings_inuse, key->num_blindings);
    for (size_t i = key->num_blindings; i < new_count; i++) {
      arr[i] = blinding_new();
      if (arr[i] == nullptr) {
        // Only blindings created in this call are freed; the older ones still belong to
        // key->blindings.
        for (size_t j = key->num_blindings; j < i; j++) blinding_free(arr[j]);
        ok = false;
        break;
      }
    }
  }
  if (!ok) {
    mem_free(arr);
    mem_free(inuse);
    return nullptr;
  }
  // The arrays are swapped only after every allocation has succeeded, so a failure leaves the
  // key's cache unchanged.
  size_t idx = key->num_blindings;
  inuse[idx] = 1;
  mem_free(key->blindings);
  mem_free(key->blindings_inuse);
  key->blindings = arr;
  key->blindings_inuse = inuse;
  key->num_blindings = new_count;
  *index = idx;
  return arr[idx];
}

void blinding_release(RsaKey* key, RsaBlinding* b, size_t index) {
  if (b == nullptr) return;
  // A throwaway blinding is freed without taking the lock or touching the key's arrays.
  if (index == MAX_BLINDINGS_PER_RSA) {
    blinding_free(b);
    return;
  }
  std::unique_lock guard(key->lock);
  key->blindings_inuse[index] = 0;
}

// Widened copy of src at exactly `width` words into *slot (left alone when already present).
int fixed_width_copy(BigNum** slot, const BigNum* src, int width) {
  // An existing copy is kept, so values survive repeated rsa_prepare_private calls until
  // rsa_invalidate_cache drops them. The copy is widened so the exponentiation sees a word count
  // set by the prime or modulus, not by the value.
  if (*slot != nullptr) return 1;
  if (src == nullptr) return 0;
  BigNum* copy = bignum_dup(src);
  if (copy == nullptr || !bn_resize_words(copy, static_cast<size_t>(width))) {
    bignum_free(copy);
    return 0;
  }
  *slot = copy;
  return 1;
}

// r = I mod p for 0 <= I < p * q, by Montgomery reduction (no division, constant time).
int reduce_mod_prime(BigNum* r, const BigNum* I, const MontCtx* mont_p, const BigNum* q,
                     BnCtx* ctx) {
  if (BN_is_negative(q) || !bn_fits_in_words(q, static_cast<size_t>(mont_p->N.width))) {
    RSA_PUSH(ERR_INTERNAL);
    return 0;
  }
  return bn_from_montgomery_copy(r, I, mont_p, ctx) &&
         bn_mod_mul_montgomery(r, r, &mont_p->RR, mont_p, ctx);
}

// Garner's CRT: r0 = I^d mod n with both halves through the paired constant-time exponentiation.
int rsa_crt_exp(BigNum* r0, const BigNum* I, RsaKey* key, BnCtx* ctx) {
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* r1 = bn_ctx_get(ctx);
  BigNum* m1 = bn_ctx_get(ctx);
  BigNum* t = bn_ctx_get(ctx);
  if (t == nullptr) goto done;
  {
    const MontCtx* mp = key->mont_p;
    const MontCtx* mq = key->mont_q;
    const BigNum* p = &mp->N;
    const BigNum* q = &mq->N;
    if (!reduce_mod_prime(r1, I, mq, p, ctx) || !reduce_mod_prime(m1, I, mp, q, ctx) ||
        !bn_mod_exp_mont_consttime_x2(r0, m1, key->dmp1_padded, p, mp, t, r1, key->dmq1_padded, q,
                                      mq, ctx) ||
        !reduce_mod_prime(r1, t, mp, q, ctx) || !bn_mod_sub_ct(r0, r0, r1, p, ctx) ||
        !bn_mod_mul_montgomery(r0, r0, key->iqmp_mont, mp, ctx) || !bn_mul_ct(r0, r0, q, ctx) ||
        !bn_uadd_ct(r0, r0, t)) {
      goto done;
    }
    // A result at or above n means a miscomputed value, and the process aborts rather than
    // continue with it.
    CRYPTO_CHECK(internal::rsa_declassify(BN_ucmp(r0, &key->mont_n->N)) < 0);
    // r0 < n, so the words above n's width are zero; drop them without a value-dependent branch.
    const int nw = key->mont_n->N.width;
    if (r0->width > nw) {
      BN_ULONG top = 0;
      for (int i = nw; i < r0->width; i++) top |= r0->d[i];
      CRYPTO_CHECK(internal::rsa_declassify(top) == 0);
      r0->width = nw;
    } else if (!bn_resize_words(r0, static_cast<size_t>(nw))) {
      goto done;
    }
    ret = 1;
  }
done:
  bn_ctx_end(ctx);
  return ret;
}

}  // namespace

// ---- Object -------------------------------------------------------------------------------------

RsaKey* rsa_new() { return rsa_new_with_engine(nullptr); }

// A non-null engine is read as a pointer to a const RsaMethod*; a null method there falls back to
// kDefaultMethod. The key starts with one reference and the method's flags.
RsaKey* rsa_new_with_engine(const void* engine) {
  void* mem = mem_zalloc(sizeof(RsaKey));
  if (mem == nullptr) return nullptr;
  // Placement new constructs members such as the lock in zeroed memory; rsa_free undoes it with an
  // explicit destructor call before mem_free.
  auto* key = new (mem) RsaKey{};
  const RsaMethod* method = &kDefaultMethod;
  if (engine != nullptr) {
    const RsaMethod* m = *static_cast<const RsaMethod* const*>(engine);
    if (m != nullptr) method = m;
  }
  key->method = method;
  key->ref_count.store(1);
  key->flags = method->flags;
  // If init_hook refuses, the key is destroyed directly and finish_hook is not run.
  if (method->init_hook != nullptr && !method->init_hook(key)) {
    key->~RsaKey();
    mem_free(key);
    return nullptr;
  }
  return key;
}

void rsa_up_ref(RsaKey* key) { refcount_inc(&key->ref_count); }

// Drops everything derived from the components and clears frozen, so rsa_prepare_private rebuilds
// it: Montgomery contexts, widened exponents, iqmp_mont and the blinding cache. It takes no lock,
// so it must not run while another thread uses the key.
void rsa_invalidate_cache(RsaKey* key) {
  key->frozen = false;
  mont_ctx_free(key->mont_n);
  mont_ctx_free(key->mont_p);
  mont_ctx_free(key->mont_q);
  key->mont_n = key->mont_p = key->mont_q = nullptr;
  free_bn(key->d_padded);
  free_bn(key->dmp1_padded);
  free_bn(key->dmq1_padded);
  free_bn(key->iqmp_mont);
  for (size_t i = 0; i < key->num_blindings; i++) blinding_free(key->blindings[i]);
  mem_free(key->blindings);
  mem_free(key->blindings_inuse);
  key->blindings = nullptr;
  key->blindings_inuse = nullptr;
  key->num_blindings = 0;
  key->blinding_generation = 0;
}

void rsa_free(RsaKey* key) {
  // Only the last reference frees anything. finish_hook runs first, then the components, the PSS
  // parameters and the caches are freed.
  if (key == nullptr || !refcount_dec_and_test(&key->ref_count)) return;
  if (key->method->finish_hook != nullptr) key->method->finish_hook(key);
  free_bn(key->n);
  free_bn(key->e);
  free_bn(key->d);
  free_bn(key->p);
  free_bn(key->q);
  free_bn(key->dmp1);
  free_bn(key->dmq1);
  free_bn(key->iqmp);
  rsa_pss_params_free(key->pss_params);
  rsa_invalidate_cache(key);
  key->~RsaKey();
  mem_free(key);
}

unsigned rsa_bits(const RsaKey* key) { return key->n == nullptr ? 0 : BN_num_bits(key->n); }

size_t rsa_modulus_size(const RsaKey* key) {
  // When set, the size hook replaces n's byte length in every buffer-size decision in these files.
  if (key->method->size_hook != nullptr) return key->method->size_hook(key);
  return key->n == nullptr ? 0 : BN_num_bytes(key->n);
}

int rsa_is_opaque(const RsaKey* key) {
  return key != nullptr && (key->flags & RSA_FLAG_OPAQUE) != 0;
}

// Takes ownership of each non-null argument and frees the value it replaces. A null argument keeps
// the current value, but n and e must end up set, while d may stay null. Example: passing only e
// replaces e and keeps n and d.
int rsa_set0_key(RsaKey* key, BigNum* n, BigNum* e, BigNum* d) {
  if ((key->n == nullptr && n == nullptr) || (key->e == nullptr && e == nullptr)) return 0;
  if (n != nullptr) bignum_free(key->n), key->n = n;
  if (e != nullptr) bignum_free(key->e), key->e = e;
  if (d != nullptr) bignum_free(key->d), key->d = d;
  rsa_invalidate_cache(key);
  return 1;
}

// Same ownership rules as rsa_set0_key; both primes must end up set.
int rsa_set0_factors(RsaKey* key, BigNum* p, BigNum* q) {
  if ((key->p == nullptr && p == nullptr) || (key->q == nullptr && q == nullptr)) return 0;
  if (p != nullptr) bignum_free(key->p), key->p = p;
  if (q != nullptr) bignum_free(key->q), key->q = q;
  rsa_invalidate_cache(key);
  return 1;
}

// Same ownership rules; all three CRT values must end up set.
int rsa_set0_crt_params(RsaKey* key, BigNum* dmp1, BigNum* dmq1, BigNum* iqmp) {
  if ((key->dmp1 == nullptr && dmp1 == nullptr) || (key->dmq1 == nullptr && dmq1 == nullptr) ||
      (key->iqmp == nullptr && iqmp == nullptr)) {
    return 0;
  }
  if (dmp1 != nullptr) bignum_free(key->dmp1), key->dmp1 = dmp1;
  if (dmq1 != nullptr) bignum_free(key->dmq1), key->dmq1 = dmq1;
  if (iqmp != nullptr) bignum_free(key->iqmp), key->iqmp = iqmp;
  rsa_invalidate_cache(key);
  return 1;
}

// ---- Checks -------------------------------------------------------------------------------------

int rsa_classify_components(const RsaKey* key) {
  // Kinds: 0 is n and e only; 1 adds d; 2 adds p and q; 3 adds all three CRT values; 4 is n and d
  // with no e. 5 is anything else, including a missing n or a partial CRT set.
  bool n = key->n, e = key->e, d = key->d, p = key->p, q = key->q;
  bool crt = key->dmp1 || key->dmq1 || key->iqmp;
  bool all_crt = key->dmp1 && key->dmq1 && key->iqmp;
  if (!n) return 5;
  if (e && !d && !p && !q && !crt) return 0;
  if (e && d && !p && !q && !crt) return 1;
  if (e && d && p && q && !crt) return 2;
  if (e && d && p && q && all_crt) return 3;
  if (!e && d && !p && !q && !crt) return 4;
  return 5;
}

int rsa_check_public_key(const RsaKey* key) {
  if (key->n == nullptr) {
    RSA_PUSH(RSA_R_VALUE_MISSING);
    return 0;
  }
  unsigned n_bits = BN_num_bits(key->n);
  // n's size, sign and oddness are checked before e is looked at.
  if (n_bits > RSA_MAX_MODULUS_BITS) {
    RSA_PUSH(RSA_R_MODULUS_TOO_LARGE);
    return 0;
  }
  if (BN_is_negative(key->n) || !BN_is_odd(key->n)) {
    RSA_PUSH(RSA_R_BAD_RSA_PARAMETERS);
    return 0;
  }
  // A missing e passes only with RSA_FLAG_NO_PUBLIC_EXPONENT, which rsa_parse_private_key sets for
  // d-only keys.
  if (key->e == nullptr) {
    if (key->flags & RSA_FLAG_NO_PUBLIC_EXPONENT) return 1;
    RSA_PUSH(RSA_R_VALUE_MISSING);
    return 0;
  }
  unsigned e_bits = BN_num_bits(key->e);
  // e must be odd with at least two bits, so at least 3. By default it may have at most 33 bits
  // (65537 has 17). With RSA_FLAG_LARGE_PUBLIC_EXPONENT, any e below n is allowed instead.
  if (BN_is_negative(key->e) || !BN_is_odd(key->e) || e_bits < 2) {
    RSA_PUSH(RSA_R_BAD_E_VALUE);
    return 0;
  }
  if (key->flags & RSA_FLAG_LARGE_PUBLIC_EXPONENT) {
    if (BN_ucmp(key->e, key->n) >= 0) {
      RSA_PUSH(RSA_R_BAD_E_VALUE);
      return 0;
    }
  } else if (e_bits > 33) {
    RSA_PUSH(RSA_R_BAD_E_VALUE);
    return 0;
  }
  return 1;
}

int rsa_check_key(const RsaKey* key) {
  if (key == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  int kind = rsa_classify_components(key);
  if (kind == 5) {
    RSA_PUSH(RSA_R_BAD_RSA_PARAMETERS);
    return 0;
  }
  if (!rsa_check_public_key(key)) return 0;
  // Kinds 0, 1 and 4 hold no primes, so only the public checks apply. Kinds 2 and 3 go on to the
  // arithmetic below.
  if (kind == 0 || kind == 1 || kind == 4) return 1;

  BnCtx* ctx = bn_ctx_new();
  if (ctx == nullptr) {
    RSA_PUSH(RSA_R_BN_FAILURE);
    return 0;
  }
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* tmp = bn_ctx_get(ctx);
  BigNum* de = bn_ctx_get(ctx);
  BigNum* pm1 = bn_ctx_get(ctx);
  BigNum* qm1 = bn_ctx_get(ctx);
  BigNum* dmp1 = bn_ctx_get(ctx);
  BigNum* dmq1 = bn_ctx_get(ctx);
  if (dmq1 == nullptr) {
    RSA_PUSH(RSA_R_BN_FAILURE);
    goto done;
  }
  // p and q must be non-negative and below n before p·q is compared with n.
  if (BN_is_negative(key->p) || BN_ucmp(key->p, key->n) >= 0 || BN_is_negative(key->q) ||
      BN_ucmp(key->q, key->n) >= 0) {
    RSA_PUSH(RSA_R_BAD_RSA_PARAMETERS);
    goto done;
  }
  if (!bn_mul_ct(tmp, key->p, key->q, ctx)) {
    RSA_PUSH(RSA_R_BN_FAILURE);
    goto done;
  }
  if (BN_cmp(tmp, key->n) != 0) {
    RSA_PUSH(RSA_R_N_NOT_EQUAL_P_Q);
    goto done;
  }
  // tmp = d·e mod (p-1) and de = d·e mod (q-1), and both must be 1. Example: p = 11, q = 13, e =
  // 7, d = 103 give d·e = 721, with 721 mod 10 = 1 and 721 mod 12 = 1.
  if (!bn_usub_ct(pm1, key->p, bignum_value_one()) ||
      !bn_usub_ct(qm1, key->q, bignum_value_one()) || !bn_mul_ct(de, key->d, key->e, ctx) ||
      !bn_div_ct(nullptr, tmp, de, pm1, BN_num_bits(pm1), ctx) ||
      !bn_div_ct(nullptr, de, de, qm1, BN_num_bits(qm1), ctx)) {
    RSA_PUSH(RSA_R_BN_FAILURE);
    goto done;
  }
  if (!bignum_is_one(tmp) || !bignum_is_one(de)) {
    RSA_PUSH(RSA_R_D_E_NOT_CONGRUENT_TO_1);
    goto done;
  }
  // Stored CRT values must equal d mod (p-1) and d mod (q-1), iqmp must be below p, and q·iqmp mod
  // p must be 1. In the example these are dmp1 = 3, dmq1 = 7 and iqmp = 6, since 13·6 = 78 = 7·11
  // + 1.
  if (kind == 3) {
    if (!bn_div_ct(nullptr, dmp1, key->d, pm1, BN_num_bits(pm1), ctx) ||
        !bn_div_ct(nullptr, dmq1, key->d, qm1, BN_num_bits(qm1), ctx) ||
        !bn_mul_ct(tmp, key->q, key->iqmp, ctx) ||
        !bn_div_ct(nullptr, tmp, tmp, key->p, BN_num_bits(key->p), ctx)) {
      RSA_PUSH(RSA_R_BN_FAILURE);
      goto done;
    }
    if (BN_cmp(dmp1, key->dmp1) != 0 || BN_cmp(dmq1, key->dmq1) != 0 ||
        BN_cmp(key->iqmp, key->p) >= 0 || !bignum_is_one(tmp)) {
      RSA_PUSH(RSA_R_CRT_VALUES_INCORRECT);
      goto done;
    }
  }
  ret = 1;
done:
  bn_ctx_end(ctx);
  bn_ctx_free(ctx);
  return ret;
}

int rsa_prepare_private(RsaKey* key, BnCtx* ctx) {
  {
    // The shared lock serves the usual already-prepared case. The exclusive lock then rechecks
    // frozen, because another thread may have finished first. Once frozen is set, the private path
    // reads the cached fields without locking.
    std::shared_lock guard(key->lock);
    if (key->frozen) return 1;
  }
  std::unique_lock guard(key->lock);
  if (key->frozen) return 1;
  if (key->mont_n == nullptr) {
    key->mont_n = mont_ctx_new_for_modulus(key->n, ctx);
    if (key->mont_n == nullptr) return 0;
  }
  const int n_width = key->mont_n->N.width;
  if (key->d != nullptr && !fixed_width_copy(&key->d_padded, key->d, n_width)) return 0;
  // CRT values need e, p and q. Without them, only mont_n and d_padded are prepared, and the
  // private operation uses the full exponent.
  if (key->e != nullptr && key->p != nullptr && key->q != nullptr) {
    if (key->mont_p == nullptr && (key->mont_p = mont_ctx_new_ct(key->p, ctx)) == nullptr) return 0;
    if (key->mont_q == nullptr && (key->mont_q = mont_ctx_new_ct(key->q, ctx)) == nullptr) return 0;
    if (key->dmp1 != nullptr && key->dmq1 != nullptr) {
      if (key->iqmp == nullptr) {
        // q^-1 mod p = q^(p-2) mod p; key generation relies on this.
        BigNum* iqmp = bignum_new();
        BigNum* pm2 = bignum_dup(key->p);
        bool ok = iqmp != nullptr && pm2 != nullptr && bn_sub_word(pm2, 2) &&
                  bn_mod_exp_mont_consttime(iqmp, key->q, pm2, key->p, ctx, key->mont_p);
        bignum_free(pm2);
        if (!ok) {
          bignum_free(iqmp);
          return 0;
        }
        key->iqmp = iqmp;
      }
      // dmp1 and dmq1 are widened to their own prime's width, matching what rsa_crt_exp passes to
      // the paired exponentiation.
      if (!fixed_width_copy(&key->dmp1_padded, key->dmp1, key->mont_p->N.width) ||
          !fixed_width_copy(&key->dmq1_padded, key->dmq1, key->mont_q->N.width)) {
        return 0;
      }
      // iqmp_mont holds iqmp·R mod p, so one Montgomery multiply by it in rsa_crt_exp multiplies
      // by plain iqmp.
      if (key->iqmp_mont == nullptr) {
        BigNum* im = bignum_new();
        if (im == nullptr || !bn_to_montgomery(im, key->iqmp, key->mont_p, ctx)) {
          bignum_free(im);
          return 0;
        }
        key->iqmp_mont = im;
      }
    }
  }
  // Early returns above leave frozen false so a later call retries. Pieces already built are kept
  // by the null checks.
  key->frozen = true;
  return 1;
}

// ---- Private operation --------------------------------------------------------------------------

int rsa_private_transform(RsaKey* key, uint8_t* out, const uint8_t* in, size_t len) {
  // A method hook replaces the whole private operation, including blinding and the fault check.
  if (key->method->private_transform_hook != nullptr) {
    return key->method->private_transform_hook(key, out, in, len);
  }
  return rsa_private_transform_default(key, out, in, len);
}

int rsa_private_transform_default(RsaKey* key, uint8_t* out, const uint8_t* in, size_t len) {
  if (key->n == nullptr || key->d == nullptr) {
    RSA_PUSH(RSA_R_VALUE_MISSING);
    return 0;
  }
  BnCtx* ctx = bn_ctx_new();
  if (ctx == nullptr) return 0;
  int ret = 0;
  RsaBlinding* blinding = nullptr;
  size_t blinding_index = 0;
  // Blinding needs e to form r^e. It is off with RSA_FLAG_NO_BLINDING and also for keys flagged as
  // having no public exponent.
  const bool blind = (key->flags & (RSA_FLAG_NO_BLINDING | RSA_FLAG_NO_PUBLIC_EXPONENT)) == 0;
  bn_ctx_start(ctx);
  BigNum* f = bn_ctx_get(ctx);
  BigNum* result = bn_ctx_get(ctx);
  BigNum* nm1 = bn_ctx_get(ctx);
  if (nm1 == nullptr) goto done;
  // len must be n's exact byte length; callers pass k from rsa_modulus_size.
  CRYPTO_CHECK(len == BN_num_bytes(key->n));
  if (bn_from_be_bytes(in, len, f) == nullptr || bignum_copy(nm1, key->n) == nullptr ||
      !bn_sub_word(nm1, 1)) {
    goto done;
  }
  // 2 <= f <= n - 2: 0, 1 and n - 1 are fixed points that would bypass blinding.
  if (BN_ucmp(f, nm1) >= 0 || BN_is_zero(f) || bignum_is_one(f)) {
    RSA_PUSH(RSA_R_DATA_TOO_LARGE_FOR_MODULUS);
    goto done;
  }
  // Caches are prepared only after the input has been validated.
  if (!rsa_prepare_private(key, ctx)) {
    RSA_PUSH(ERR_INTERNAL);
    goto done;
  }
  if (blind) {
    if (key->e == nullptr) {
      RSA_PUSH(RSA_R_NO_PUBLIC_EXPONENT);
      goto done;
    }
    blinding = blinding_get(key, &blinding_index);
    if (blinding == nullptr) {
      RSA_PUSH(ERR_INTERNAL);
      goto done;
    }
    // A counter of 31 means draw a fresh r; anything lower means square. It starts at 31, so the
    // first use draws r and sets 0. Uses two through 32 square A and Ai, the 32nd leaving the
    // counter at 31, and the 33rd draws again.
    unsigned prev = blinding->counter;
    blinding->counter = prev + 1;
    bool ok;
    if (prev == 31) {
      ok = blinding_refresh(blinding, key->e, key->mont_n, ctx);
      blinding->counter = 0;
    } else {
      // Squaring in Montgomery form keeps both forms: (r^e·R)^2·R^-1 = r^2e·R and (r^-1·R)^2·R^-1
      // = r^-2·R.
      ok = bn_mod_mul_montgomery(blinding->A, blinding->A, blinding->A, key->mont_n, ctx) &&
           bn_mod_mul_montgomery(blinding->Ai, blinding->Ai, blinding->Ai, key->mont_n, ctx);
    }
    if (!ok) {
      // Forces a redraw on the next use instead of reusing half-updated values.
      blinding->counter = 31;
      goto done;
    }
    // f·(r^e·R)·R^-1 = f·r^e, so the exponentiation yields f^d·r, which Ai removes later.
    if (!bn_mod_mul_montgomery(f, f, blinding->A, key->mont_n, ctx)) goto done;
  }
  {
    // CRT runs only when every CRT value and both prime contexts exist, and each prime fits the
    // other's word width as reduce_mod_prime requires. Otherwise d_padded is used modulo n.
    bool use_crt = key->p != nullptr && key->q != nullptr && key->e != nullptr &&
                   key->dmp1 != nullptr && key->dmq1 != nullptr && key->iqmp != nullptr &&
                   key->mont_p != nullptr && key->mont_q != nullptr && !BN_is_negative(key->q) &&
                   bn_fits_in_words(key->q, static_cast<size_t>(key->mont_p->N.width)) &&
                   !BN_is_negative(key->p) &&
                   bn_fits_in_words(key->p, static_cast<size_t>(key->mont_q->N.width));
    if (use_crt) {
      if (!rsa_crt_exp(result, f, key, ctx)) goto done;
    } else if (!bn_mod_exp_mont_consttime(result, f, key->d_padded, key->n, ctx, key->mont_n)) {
      goto done;
    }
  }
  // Fault check: a glitched exponentiation must not release a value that factors n.
  if (key->e != nullptr) {
    BigNum* v = nm1;  // reuse
    // result^e mod n must equal f, the blinded input when blinding is on. The comparison is
    // constant time, and only its verdict is declassified, so no output is written on a mismatch.
    if (!bn_mod_exp_mont(v, result, key->e, key->n, ctx, key->mont_n)) goto done;
    if (!internal::rsa_declassify(bn_equal_ct(v, f))) {
      RSA_PUSH(ERR_INTERNAL);
      goto done;
    }
  }
  // result·(r^-1·R)·R^-1 removes r and leaves f^d mod n.
  if (blind && !bn_mod_mul_montgomery(result, result, blinding->Ai, key->mont_n, ctx)) goto done;
  CRYPTO_CHECK(result->width == key->mont_n->N.width);
  // The output is left-padded with zeros to exactly len bytes.
  if (!bn_to_be_bytes_padded(out, len, result)) {
    RSA_PUSH(ERR_INTERNAL);
    goto done;
  }
  ret = 1;
done:
  bn_ctx_end(ctx);
  bn_ctx_free(ctx);
  // The blinding is handed back on every path, success or failure.
  if (blinding != nullptr) blinding_release(key, blinding, blinding_index);
  return ret;
}

// ---- Public operation ---------------------------------------------------------------------------

bool rsa_public_transform(RsaKey* key, uint8_t* out, const uint8_t* in, size_t k, BnCtx* ctx) {
  bn_ctx_start(ctx);
  BigNum* f = bn_ctx_get(ctx);
  BigNum* y = bn_ctx_get(ctx);
  bool ok = false;
  if (y == nullptr || bn_from_be_bytes(in, k, f) == nullptr) goto done;
  if (BN_ucmp(f, key->n) >= 0) {
    RSA_PUSH(RSA_R_DATA_TOO_LARGE_FOR_MODULUS);
    goto done;
  }
  // key->mont_n is filled under key->lock when absent, so public operations work without
  // rsa_prepare_private having run.
  if (!mont_ctx_set_locked(&key->mont_n, &key->lock, key->n, ctx) ||
      !bn_mod_exp_mont(y, f, key->e, &key->mont_n->N, ctx, key->mont_n)) {
    goto done;
  }
  if (!bn_to_be_bytes_padded(out, k, y)) {
    RSA_PUSH(ERR_INTERNAL);
    goto done;
  }
  ok = true;
done:
  bn_ctx_end(ctx);
  return ok;
}

int rsa_verify_raw(RsaKey* key, size_t* out_len, uint8_t* out, size_t max_out, const uint8_t* in,
                   size_t in_len, int padding) {
  *out_len = 0;
  // The hook path has the same int-length limit as call_hook in the encryption code. *out_len,
  // already zeroed, stays 0 on every failure.
  if (key->method->verify_raw_hook != nullptr) {
    if (in_len >= (size_t{1} << 31)) {
      RSA_PUSH(ERR_OVERFLOW);
      return 0;
    }
    int r = key->method->verify_raw_hook(static_cast<int>(in_len), in, out, key, padding);
    if (r < 0) return 0;
    *out_len = static_cast<size_t>(r);
    return 1;
  }
  if (key->n == nullptr || key->e == nullptr) {
    RSA_PUSH(RSA_R_VALUE_MISSING);
    return 0;
  }
  if (!rsa_check_public_key(key)) return 0;
  const size_t k = rsa_modulus_size(key);
  if (max_out < k) {
    RSA_PUSH(RSA_R_OUTPUT_BUFFER_TOO_SMALL);
    return 0;
  }
  if (in_len != k) {
    RSA_PUSH(RSA_R_DATA_LEN_NOT_EQUAL_TO_MOD_LEN);
    return 0;
  }
  BnCtx* ctx = bn_ctx_new();
  if (ctx == nullptr) return 0;
  // Unpadded results go straight into out; padded ones go through a k-byte scratch buffer freed at
  // done.
  uint8_t* buf = padding == RSA_NO_PADDING ? out : static_cast<uint8_t*>(mem_alloc(k));
  int ret = 0;
  if (buf == nullptr || !rsa_public_transform(key, buf, in, k, ctx)) goto done;
  switch (padding) {
    // Raw verification accepts only PKCS #1 type 1 padding or none.
    case RSA_PKCS1_PADDING:
      ret = rsa_pkcs1_type1_check(out, out_len, max_out, buf, k);
      if (!ret) RSA_PUSH(RSA_R_PADDING_CHECK_FAILED);
      break;
    case RSA_NO_PADDING:
      *out_len = k;
      ret = 1;
      break;
    default:
      RSA_PUSH(RSA_R_UNKNOWN_PADDING_TYPE);
  }
done:
  bn_ctx_free(ctx);
  if (buf != out) mem_free(buf);
  return ret;
}

// ---- Raw signing --------------------------------------------------------------------------------

int rsa_sign_raw(RsaKey* key, size_t* out_len, uint8_t* out, size_t max_out, const uint8_t* in,
                 size_t in_len, int padding) {
  if (key->method->sign_raw_hook != nullptr) {
    if (in_len >= (size_t{1} << 31)) {
      RSA_PUSH(ERR_OVERFLOW);
      return 0;
    }
    int r = key->method->sign_raw_hook(static_cast<int>(in_len), in, out, key, padding);
    if (r < 0) {
      *out_len = 0;
      return 0;
    }
    *out_len = static_cast<size_t>(r);
    return 1;
  }
  return rsa_sign_raw_default(key, out_len, out, max_out, in, in_len, padding);
}

int rsa_sign_raw_default(RsaKey* key, size_t* out_len, uint8_t* out, size_t max_out,
                         const uint8_t* in, size_t in_len, int padding) {
  // The padded block is exactly k bytes, and the private operation writes k bytes into out;
  // max_out >= k ensures the room.
  const size_t k = rsa_modulus_size(key);
  if (max_out < k) {
    RSA_PUSH(RSA_R_OUTPUT_BUFFER_TOO_SMALL);
    return 0;
  }
  auto* buf = static_cast<uint8_t*>(mem_alloc(k));
  if (buf == nullptr) return 0;
  int ok = 0;
  switch (padding) {
    case RSA_PKCS1_PADDING:
      ok = rsa_pkcs1_type1_encode(buf, k, in, in_len);
      break;
    case RSA_NO_PADDING:
      ok = rsa_no_padding_encode(buf, k, in, in_len);
      break;
    default:
      RSA_PUSH(RSA_R_UNKNOWN_PADDING_TYPE);
  }
  // A padding failure skips the private operation; on success *out_len is k.
  if (ok) ok = rsa_private_transform(key, out, buf, k);
  if (ok) *out_len = k;
  mem_free(buf);
  return ok;
}

// ---- DigestInfo and PKCS #1 v1.5 signatures -----------------------------------------------------

namespace {

// The DER prefix placed before a digest: prefix_len bytes of prefix, then digest_len bytes of
// digest. The table ends with a type-0 row that stops find_prefix.
struct DigestInfoPrefix {
  int type;
  uint8_t digest_len;
  uint8_t prefix_len;
  uint8_t prefix[19];
};

// Example: the 672 row gives a DigestInfo of 19 + 32 = 51 bytes.
const DigestInfoPrefix kPrefixes[] = {
    {4,
     16,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
      0x00, 0x04, 0x10}},
    {64,
     20,
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {675,
     28,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04,
      0x05, 0x00, 0x04, 0x1c}},
    {672,
     32,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20}},
    {673,
     48,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
      0x05, 0x00, 0x04, 0x30}},
    {674,
     64,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
      0x05, 0x00, 0x04, 0x40}},
    {978,
     28,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x05,
      0x05, 0x00, 0x04, 0x1c}},
    {962,
     32,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x06,
      0x05, 0x00, 0x04, 0x20}},
    {965,
     28,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x07,
      0x05, 0x00, 0x04, 0x1c}},
    {966,
     32,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x08,
      0x05, 0x00, 0x04, 0x20}},
    {967,
     48,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x09,
      0x05, 0x00, 0x04, 0x30}},
    {968,
     64,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x0a,
      0x05, 0x00, 0x04, 0x40}},
    {0, 0, 0, {}},
};

const DigestInfoPrefix* find_prefix(int type) {
  for (const DigestInfoPrefix* p = kPrefixes; p->type != 0; ++p) {
    if (p->type == type) return p;
  }
  return nullptr;
}

}  // namespace

int rsa_check_digest_length(int type, size_t digest_len) {
  // RSA_MD5_SHA1_TYPE takes 36 bytes with no prefix. Every other type must have a kPrefixes row
  // and match that row's digest length exactly.
  if (type == RSA_MD5_SHA1_TYPE) {
    if (digest_len != 36) {
      RSA_PUSH(RSA_R_INVALID_MESSAGE_LENGTH);
      return 0;
    }
    return 1;
  }
  const DigestInfoPrefix* row = find_prefix(type);
  if (row == nullptr) {
    RSA_PUSH(RSA_R_UNKNOWN_ALGORITHM_TYPE);
    return 0;
  }
  if (digest_len != row->digest_len) {
    RSA_PUSH(RSA_R_INVALID_MESSAGE_LENGTH);
    return 0;
  }
  return 1;
}

int rsa_digest_info_encode(uint8_t** out, size_t* out_len, int* is_allocated, int type,
                           const uint8_t* digest, size_t digest_len) {
  if (!rsa_check_digest_length(type, digest_len)) return 0;
  // For RSA_MD5_SHA1_TYPE, *out aliases digest and *is_allocated is 0. Otherwise a new
  // prefix-plus-digest buffer is returned with *is_allocated 1, and the caller frees it only in
  // that case.
  if (type == RSA_MD5_SHA1_TYPE) {
    *out = const_cast<uint8_t*>(digest);
    *out_len = 36;
    *is_allocated = 0;
    return 1;
  }
  const DigestInfoPrefix* row = find_prefix(type);
  CRYPTO_CHECK(row != nullptr && row->digest_len == digest_len);
  size_t total = row->prefix_len + digest_len;
  auto* buf = static_cast<uint8_t*>(mem_alloc(total));
  if (buf == nullptr) return 0;
  std::memcpy(buf, row->prefix, row->prefix_len);
  std::memcpy(buf + row->prefix_len, digest, digest_len);
  *out = buf;
  *out_len = total;
  *is_allocated = 1;
  return 1;
}

// Returns 0 only for equal buffers; otherwise the signed difference at the lowest differing index.
// Every byte is visited. Example: a = {1, 5, 9} and b = {1, 3, 8} give 1 at index 2, then 2 at
// index 1, and index 0 keeps it, so the result is 2.
int bytes_compare_be(const uint8_t* a, const uint8_t* b, size_t len) {
  // Keep the difference at the lowest index: walk from the end, overwrite on every difference.
  int result = 0;
  for (size_t i = len; i-- > 0;) {
    int diff = int(a[i]) - int(b[i]);
    auto m = ct::Mask<uint32_t>::is_zero(static_cast<uint32_t>(diff));
    result = static_cast<int>(m.select(static_cast<uint32_t>(result), static_cast<uint32_t>(diff)));
  }
  return result;
}

int rsa_sign_pkcs1(int type, const uint8_t* digest, size_t digest_len, uint8_t* sig,
                   unsigned* sig_len, RsaKey* key) {
  // sign_hook signs the digest itself after the same length check; the digest must fit
  // EVP_MAX_MD_SIZE.
  if (key->method->sign_hook != nullptr) {
    if (!rsa_check_digest_length(type, digest_len)) return 0;
    CRYPTO_CHECK(digest_len <= EVP_MAX_MD_SIZE);
    return key->method->sign_hook(type, digest, static_cast<unsigned>(digest_len), sig, sig_len,
                                  key);
  }
  uint8_t* m = nullptr;
  size_t m_len = 0;
  int allocated = 0;
  if (!rsa_digest_info_encode(&m, &m_len, &allocated, type, digest, digest_len)) return 0;
  int ret = 0;
  // Otherwise the DigestInfo is built here and padded as PKCS #1 type 1, by sign_raw_hook when
  // present or by the built-in path.
  if (key->method->sign_raw_hook != nullptr) {
    if (m_len >= (size_t{1} << 31)) {
      RSA_PUSH(ERR_OVERFLOW);
    } else {
      int r = key->method->sign_raw_hook(static_cast<int>(m_len), m, sig, key, RSA_PKCS1_PADDING);
      if (r >= 0) {
        *sig_len = static_cast<unsigned>(r);
        ret = 1;
      }
    }
  } else {
    size_t out_len = 0;
    // max_out is the modulus size, so sig must have room for rsa_modulus_size(key) bytes.
    if (rsa_sign_raw_default(key, &out_len, sig, rsa_modulus_size(key), m, m_len,
                             RSA_PKCS1_PADDING)) {
      // sig_len is unsigned, so a length of 2^32 or more is refused.
      if (out_len >= (size_t{1} << 32)) {
        RSA_PUSH(ERR_OVERFLOW);
      } else {
        *sig_len = static_cast<unsigned>(out_len);
        ret = 1;
      }
    }
  }
  if (allocated) mem_free(m);
  return ret;
}

int rsa_verify_pkcs1(int type, const uint8_t* digest, size_t digest_len, const uint8_t* sig,
                     size_t sig_len, RsaKey* key) {
  if (key->n == nullptr || key->e == nullptr) {
    RSA_PUSH(RSA_R_VALUE_MISSING);
    return 0;
  }
  const size_t k = rsa_modulus_size(key);
  // Other types are length-checked by rsa_digest_info_encode below.
  if (type == RSA_MD5_SHA1_TYPE && digest_len != 36) {
    RSA_PUSH(RSA_R_INVALID_MESSAGE_LENGTH);
    return 0;
  }
  auto* buf = static_cast<uint8_t*>(mem_alloc(k));
  if (buf == nullptr) return 0;
  uint8_t* m = nullptr;
  size_t m_len = 0, len = 0;
  int allocated = 0;
  int ret = 0;
  // The recovered DigestInfo must match the expected one first in length, then in every byte.
  if (rsa_verify_raw(key, &len, buf, k, sig, sig_len, RSA_PKCS1_PADDING) &&
      rsa_digest_info_encode(&m, &m_len, &allocated, type, digest, digest_len)) {
    if (len != m_len) {
      RSA_PUSH(RSA_R_BAD_SIGNATURE);
    } else if (bytes_compare_be(buf, m, len) != 0) {
      RSA_PUSH(RSA_R_MISMATCHED_SIGNATURE);
    } else {
      ret = 1;
    }
  }
  if (allocated) mem_free(m);
  mem_free(buf);
  return ret;
}

// ---- PSS over a digest --------------------------------------------------------------------------

int rsa_sign_pss_mgf1(RsaKey* key, size_t* out_len, uint8_t* out, size_t max_out,
                      const uint8_t* digest, size_t digest_len, const DigestMethod* md,
                      const DigestMethod* mgf1_md, int salt_len) {
  // The digest must be exactly md's size. The k-byte block from rsa_pss_encode is then signed with
  // no further padding.
  if (digest_len != md->md_size) {
    RSA_PUSH(RSA_R_INVALID_MESSAGE_LENGTH);
    return 0;
  }
  const size_t k = rsa_modulus_size(key);
  auto* em = static_cast<uint8_t*>(mem_alloc(k));
  if (em == nullptr) return 0;
  int ret = rsa_pss_encode(key, em, digest, md, mgf1_md, salt_len) &&
            rsa_sign_raw(key, out_len, out, max_out, em, k, RSA_NO_PADDING);
  mem_free(em);
  return ret;
}

int rsa_verify_pss_mgf1(RsaKey* key, const uint8_t* digest, size_t digest_len,
                        const DigestMethod* md, const DigestMethod* mgf1_md, int salt_len,
                        const uint8_t* sig, size_t sig_len) {
  if (digest_len != md->md_size) {
    RSA_PUSH(RSA_R_INVALID_MESSAGE_LENGTH);
    return 0;
  }
  const size_t k = rsa_modulus_size(key);
  auto* em = static_cast<uint8_t*>(mem_alloc(k));
  if (em == nullptr) return 0;
  size_t em_len = 0;
  int ret = 0;
  // Recovers the full k-byte block without any padding check and leaves every PSS check to
  // rsa_pss_verify_encoding.
  if (rsa_verify_raw(key, &em_len, em, k, sig, sig_len, RSA_NO_PADDING)) {
    if (em_len != k) {
      RSA_PUSH(ERR_INTERNAL);
    } else {
      ret = rsa_pss_verify_encoding(key, digest, md, mgf1_md, em, salt_len);
    }
  }
  mem_free(em);
  return ret;
}

// ---- Strict check and pairwise test -------------------------------------------------------------

namespace {

// Product of the 132 odd primes 3 .. 751.
const BigNum* small_primes_product(BnCtx* ctx) {
  // Built once on first call as a function-local static, which C++ initialises once even under
  // concurrent calls. Index 0 of bn_small_primes is skipped, and ctx is unused.
  static BigNum* product = [] {
    BigNum* prod = bignum_new();
    CRYPTO_CHECK(prod != nullptr && bn_set_word(prod, 1));
    for (int i = 1; i < 1024 && bn_small_primes[i] <= 751; i++) {
      CRYPTO_CHECK(bn_mul_word(prod, bn_small_primes[i]));
    }
    return prod;
  }();
  (void)ctx;
  return product;
}

}  // namespace

// Signs the SHA-256 digest of one zero byte as type 672, whose prefix row takes 32 bytes, then
// verifies it with the same key. This confirms the private half matches the public one.
int rsa_pairwise_test(RsaKey* key) {
  uint8_t digest[32];
  unsigned dlen = 0;
  const uint8_t msg = 0;
  if (!digest_oneshot(&msg, 1, digest, &dlen, md_sha256())) return 0;
  const size_t k = rsa_modulus_size(key);
  auto* sig = static_cast<uint8_t*>(mem_alloc(k));
  if (sig == nullptr) {
    RSA_PUSH(ERR_INTERNAL);
    return 0;
  }
  unsigned sig_len = 0;
  int ret = 0;
  if (!rsa_sign_pkcs1(672, digest, dlen, sig, &sig_len, key)) {
    RSA_PUSH(ERR_INTERNAL);
  } else {
    ret = rsa_verify_pkcs1(672, digest, dlen, sig, sig_len, key);
  }
  mem_free(sig);
  return ret;
}

int rsa_check_key_strict(const RsaKey* key) {
  if (key == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  int kind = rsa_classify_components(key);
  // The strict checks need e, so d-only keys (kind 4) are refused along with invalid ones.
  if (kind == 4 || kind == 5) {
    RSA_PUSH(RSA_R_BAD_RSA_PARAMETERS);
    return 0;
  }
  if (!rsa_check_key(key)) return 0;
  BnCtx* ctx = bn_ctx_new();
  if (ctx == nullptr) return 0;
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* g = bn_ctx_get(ctx);
  unsigned e_bits = BN_num_bits(key->e);
  int status = 0;
  // Beyond rsa_check_key, e must have 17 to 256 bits and n must share no factor with the product
  // of the odd primes up to 751. The enhanced Miller-Rabin test on n, with the round count for n's
  // size, must report status 2.
  bool ok = g != nullptr && e_bits >= 17 && e_bits <= 256 && BN_is_odd(key->n) &&
            !BN_is_zero(key->n) && BN_is_odd(key->e) &&
            bn_gcd(g, key->n, small_primes_product(ctx), ctx) && bignum_is_one(g) &&
            bn_enhanced_miller_rabin(
                &status, key->n, bn_primality_checks_for_bits(BN_num_bits(key->n)), ctx, nullptr) &&
            status == 2;
  if (!ok) {
    RSA_PUSH(RSA_R_PUBLIC_KEY_VALIDATION_FAILED);
  } else if (kind == 0) {
    ret = 1;
  } else if (!rsa_pairwise_test(const_cast<RsaKey*>(key))) {
    RSA_PUSH(RSA_R_PUBLIC_KEY_VALIDATION_FAILED);
  } else {
    ret = 1;
  }
  bn_ctx_end(ctx);
  bn_ctx_free(ctx);
  return ret;
}

}  // namespace crypto
