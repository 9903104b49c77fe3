#include "crypto/dsa/dsa.h"

#include <new>

#include "crypto/bn/bn_codec.h"
#include "crypto/bn/number_theory.h"
#include "crypto/bn/prime.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/refcount.h"

#define DSA_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_DSA, (reason))

namespace crypto {

namespace {

// Scratch context released on every path.
struct Scratch {
  BnCtx* ctx = bn_ctx_new();
  ~Scratch() { bn_ctx_free(ctx); }
};

bool positive(const BigNum* v) { return !BN_is_negative(v) && !BN_is_zero(v); }

int mont_contexts(DsaKey* key, BnCtx* ctx, bool with_q) {
  return mont_ctx_set_locked(&key->mont_p, &key->lock, key->p, ctx) &&
         (!with_q || mont_ctx_set_locked(&key->mont_q, &key->lock, key->q, ctx));
}

// The digest as a number, cut to `max_bytes` when longer.
int digest_number(BigNum* out, const uint8_t* digest, size_t len, size_t max_bytes) {
  if (len > max_bytes) len = max_bytes;
  return bn_from_be_bytes(digest, len, out) != nullptr;
}

}  // namespace

DsaKey* dsa_new() {
  auto* key = new (std::nothrow) DsaKey{};
  if (key != nullptr) key->ref_count.store(1);
  return key;
}

void dsa_up_ref(DsaKey* key) { refcount_inc(&key->ref_count); }

void dsa_free(DsaKey* key) {
  if (key == nullptr || !refcount_dec_and_test(&key->ref_count)) return;
  for (BigNum* v : {key->p, key->q, key->g, key->pub_key, key->priv_key}) bignum_free(v);
  mont_ctx_free(key->mont_p);
  mont_ctx_free(key->mont_q);
  delete key;
}

DsaSig* dsa_sig_new() { return new (std::nothrow) DsaSig{}; }

void dsa_sig_free(DsaSig* sig) {
  if (sig == nullptr) return;
  bignum_free(sig->r);
  bignum_free(sig->s);
  delete sig;
}

int dsa_check_key(const DsaKey* key) {
  if (key->p == nullptr || key->q == nullptr || key->g == nullptr) {
    DSA_PUSH(DSA_R_MISSING_PARAMETERS);
    return 0;
  }
  if (!positive(key->p) || !positive(key->q) || !BN_is_odd(key->p) || !BN_is_odd(key->q) ||
      BN_cmp(key->q, key->p) >= 0 || !positive(key->g) || BN_cmp(key->g, key->p) >= 0) {
    DSA_PUSH(DSA_R_INVALID_PARAMETERS);
    return 0;
  }
  const unsigned qbits = BN_num_bits(key->q);
  if (qbits != 160 && qbits != 224 && qbits != 256) {
    DSA_PUSH(DSA_R_BAD_Q_VALUE);
    return 0;
  }
  if (BN_num_bits(key->p) > DSA_MAX_MODULUS_BITS) {
    DSA_PUSH(DSA_R_MODULUS_TOO_LARGE);
    return 0;
  }
  if ((key->pub_key != nullptr && (!positive(key->pub_key) || BN_cmp(key->pub_key, key->p) >= 0)) ||
      (key->priv_key != nullptr &&
       (!positive(key->priv_key) || BN_cmp(key->priv_key, key->q) >= 0))) {
    DSA_PUSH(DSA_R_INVALID_PARAMETERS);
    return 0;
  }
  return 1;
}

size_t dsa_size(const DsaKey* key) {
  if (key->q == nullptr) return 0;
  auto der_len = [](size_t x) -> size_t {
    if (x < 128) return 1;
    size_t n = 1;
    for (size_t v = x; v != 0; v >>= 8) n++;
    return n;
  };
  const size_t nq = BN_num_bytes(key->q);
  const size_t integer = 1 + der_len(nq + 1) + nq + 1;
  const size_t v = 2 * integer;
  return 1 + der_len(v) + v;
}

int dsa_compute_public(DsaKey* key) {
  Scratch s;
  BigNum* pub = key->pub_key != nullptr ? key->pub_key : bignum_new();
  const bool ok = s.ctx != nullptr && pub != nullptr && mont_contexts(key, s.ctx, false) &&
                  bn_mod_exp_mont_consttime(pub, key->g, key->priv_key, key->p, s.ctx, key->mont_p);
  if (!ok) {
    if (pub != key->pub_key) bignum_free(pub);
    return 0;
  }
  key->pub_key = pub;
  return 1;
}

int dsa_generate_key(DsaKey* key) {
  if (!dsa_check_key(key)) return 0;
  BigNum* priv = key->priv_key != nullptr ? key->priv_key : bignum_new();
  if (priv == nullptr || !bn_rand_range(priv, 1, key->q)) {
    if (priv != key->priv_key) bignum_free(priv);
    return 0;
  }
  key->priv_key = priv;
  return dsa_compute_public(key);
}

DsaSig* dsa_sign(const uint8_t* digest, size_t digest_len, DsaKey* key) {
  if (!dsa_check_key(key)) return nullptr;
  if (key->priv_key == nullptr) {
    DSA_PUSH(DSA_R_MISSING_PARAMETERS);
    return nullptr;
  }
  Scratch s;
  if (s.ctx == nullptr || !mont_contexts(key, s.ctx, true)) {
    DSA_PUSH(DSA_R_BN_FAILURE);
    return nullptr;
  }
  bn_ctx_start(s.ctx);
  BigNum* k = bn_ctx_get(s.ctx);
  BigNum* kinv = bn_ctx_get(s.ctx);
  BigNum* m = bn_ctx_get(s.ctx);
  BigNum* xr = bn_ctx_get(s.ctx);
  BigNum* r = bignum_new();
  BigNum* sv = bignum_new();
  DsaSig* sig = nullptr;
  const int qwidth = key->q->width;
  bool ok = k != nullptr && xr != nullptr && r != nullptr && sv != nullptr &&
            digest_number(m, digest, digest_len, BN_num_bytes(key->q)) &&
            bn_nnmod(m, m, key->q, s.ctx) && bn_resize_words(m, static_cast<size_t>(qwidth));
  for (int attempt = 0; ok; ++attempt) {
    if (attempt > 32) {
      DSA_PUSH(DSA_R_TOO_MANY_ITERATIONS);
      ok = false;
      break;
    }
    // r = (g^k mod p) mod q; kinv = k^-1 mod q.
    ok = bn_rand_range(k, 1, key->q) &&
         bn_mod_exp_mont_consttime(r, key->g, k, key->p, s.ctx, key->mont_p) &&
         bn_nnmod(r, r, key->q, s.ctx) && bn_mod_inverse_prime(kinv, k, key->q, s.ctx, key->mont_q);
    // s = (m + x r) kinv mod q through Montgomery products (x and k stay secret).
    ok = ok && bn_resize_words(r, static_cast<size_t>(qwidth)) &&
         bn_to_montgomery(xr, key->priv_key, key->mont_q, s.ctx) &&
         bn_mod_mul_montgomery(xr, xr, r, key->mont_q, s.ctx) &&
         bn_resize_words(xr, static_cast<size_t>(qwidth)) &&
         bn_mod_add_ct(sv, m, xr, key->q, s.ctx) && bn_to_montgomery(sv, sv, key->mont_q, s.ctx) &&
         bn_mod_mul_montgomery(sv, sv, kinv, key->mont_q, s.ctx);
    if (!ok) {
      DSA_PUSH(DSA_R_BN_FAILURE);
      break;
    }
    if (!BN_is_zero(r) && !BN_is_zero(sv)) break;
  }
  if (ok) sig = dsa_sig_new();
  if (sig != nullptr) {
    bn_set_minimal_width(r);
    bn_set_minimal_width(sv);
    sig->r = r;
    sig->s = sv;
  } else {
    bignum_free(r);
    bignum_free(sv);
  }
  bn_ctx_end(s.ctx);
  return sig;
}

int dsa_check_signature(int* valid, const uint8_t* digest, size_t digest_len, const DsaSig* sig,
                        DsaKey* key) {
  *valid = 0;
  if (!dsa_check_key(key)) return 0;
  if (key->pub_key == nullptr) {
    DSA_PUSH(DSA_R_MISSING_PARAMETERS);
    return 0;
  }
  if (sig->r == nullptr || sig->s == nullptr || !positive(sig->r) || !positive(sig->s) ||
      BN_ucmp(sig->r, key->q) >= 0 || BN_ucmp(sig->s, key->q) >= 0) {
    return 1;
  }
  Scratch s;
  if (s.ctx == nullptr) return 0;
  bn_ctx_start(s.ctx);
  BigNum* w = bn_ctx_get(s.ctx);
  BigNum* m = bn_ctx_get(s.ctx);
  BigNum* u1 = bn_ctx_get(s.ctx);
  BigNum* u2 = bn_ctx_get(s.ctx);
  BigNum* t = bn_ctx_get(s.ctx);
  const bool ok = t != nullptr && bn_mod_inverse(w, sig->s, key->q, s.ctx) != nullptr &&
                  digest_number(m, digest, digest_len, BN_num_bits(key->q) / 8) &&
                  bn_mod_mul(u1, m, w, key->q, s.ctx) && bn_mod_mul(u2, sig->r, w, key->q, s.ctx) &&
                  mont_contexts(key, s.ctx, false) &&
                  bn_mod_exp2_mont(t, key->g, u1, key->pub_key, u2, key->p, s.ctx, key->mont_p) &&
                  bn_nnmod(t, t, key->q, s.ctx);
  if (ok) *valid = BN_ucmp(t, sig->r) == 0;
  bn_ctx_end(s.ctx);
  if (!ok) {
    DSA_PUSH(DSA_R_BN_FAILURE);
    return 0;
  }
  return 1;
}

int dsa_verify(const uint8_t* digest, size_t digest_len, const DsaSig* sig, DsaKey* key) {
  int valid = 0;
  if (!dsa_check_signature(&valid, digest, digest_len, sig, key)) return -1;
  return valid;
}

int dsa_sig_marshal(CBB* builder, const DsaSig* sig) {
  if (sig->r == nullptr || sig->s == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_DSA, ERR_NULL_ARGUMENT);
    return 0;
  }
  CBB seq;
  if (!cbb_add_asn1(builder, &seq, CBS_ASN1_SEQUENCE) || !bn_marshal_asn1(&seq, sig->r) ||
      !bn_marshal_asn1(&seq, sig->s) || !cbb_flush(builder)) {
    DSA_PUSH(DSA_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

DsaSig* dsa_sig_parse(CBS* reader) {
  DsaSig* sig = dsa_sig_new();
  if (sig == nullptr) return nullptr;
  sig->r = bignum_new();
  sig->s = bignum_new();
  CBS seq;
  if (sig->r == nullptr || sig->s == nullptr || !cbs_get_asn1(reader, &seq, CBS_ASN1_SEQUENCE) ||
      !bn_parse_asn1_unsigned(&seq, sig->r) || !bn_parse_asn1_unsigned(&seq, sig->s) ||
      seq.len != 0) {
    DSA_PUSH(DSA_R_DECODE_ERROR);
    dsa_sig_free(sig);
    return nullptr;
  }
  return sig;
}

int dsa_marshal_parameters(CBB* builder, const DsaKey* key) {
  if (key->p == nullptr || key->q == nullptr || key->g == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_DSA, ERR_NULL_ARGUMENT);
    return 0;
  }
  CBB seq;
  if (!cbb_add_asn1(builder, &seq, CBS_ASN1_SEQUENCE) || !bn_marshal_asn1(&seq, key->p) ||
      !bn_marshal_asn1(&seq, key->q) || !bn_marshal_asn1(&seq, key->g) || !cbb_flush(builder)) {
    DSA_PUSH(DSA_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

DsaKey* dsa_parse_parameters(CBS* reader) {
  DsaKey* key = dsa_new();
  if (key == nullptr) return nullptr;
  key->p = bignum_new();
  key->q = bignum_new();
  key->g = bignum_new();
  CBS seq;
  if (key->p == nullptr || key->q == nullptr || key->g == nullptr ||
      !cbs_get_asn1(reader, &seq, CBS_ASN1_SEQUENCE) || !bn_parse_asn1_unsigned(&seq, key->p) ||
      !bn_parse_asn1_unsigned(&seq, key->q) || !bn_parse_asn1_unsigned(&seq, key->g) ||
      seq.len != 0) {
    DSA_PUSH(DSA_R_DECODE_ERROR);
    dsa_free(key);
    return nullptr;
  }
  if (!dsa_check_key(key)) {
    dsa_free(key);
    return nullptr;
  }
  return key;
}

}  // namespace crypto
