/*
 * Creates, checks and uses DSA keys and signatures: reference-counted keys, parameter generation
 * from a hashed seed, key generation, signing, verification, and DER encoding of signatures and of
 * p, q, g. Key generation, signing and verification first pass dsa_check_key, so p, q and g must
 * be generated or parsed first; signing also needs priv_key and verification pub_key. The key's
 * Montgomery contexts for p and q are made on first use by mont_contexts under the key's lock and
 * dropped when dsa_generate_parameters replaces p and q.
 */
#include "crypto/dsa/dsa.h"

#include <new>

#include "crypto/bn/bn_codec.h"
#include "crypto/bn/ffc.h"
#include "crypto/bn/number_theory.h"
#include "crypto/bn/prime.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/core/refcount.h"
#include "crypto/digest/digest.h"
#include "crypto/rand/rand.h"

#include <cstring>

#define DSA_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_DSA, (reason))

namespace crypto {

namespace {

using ffc::positive;
using ffc::Scratch;

// The && short-circuits, so mont_q is neither built nor needed when with_q is false; the result is
// 0 if either context cannot be set.
int mont_contexts(DsaKey* key, BnCtx* ctx, bool with_q) {
  return mont_ctx_set_locked(&key->mont_p, &key->lock, key->p, ctx) &&
         (!with_q || mont_ctx_set_locked(&key->mont_q, &key->lock, key->q, ctx));
}

// The digest as a number, cut to `max_bytes` when longer.
int digest_number(BigNum* out, const uint8_t* digest, size_t len, size_t max_bytes) {
  // Big-endian input, so the leftmost bytes are kept: a 32-byte digest against a 20-byte q uses
  // its first 20 bytes.
  if (len > max_bytes) len = max_bytes;
  return bn_from_be_bytes(digest, len, out) != nullptr;
}

}  // namespace

DsaKey* dsa_new() {
  // Every field starts value-initialized (null pointers) and the caller holds the one reference.
  auto* key = new (std::nothrow) DsaKey{};
  if (key != nullptr) key->ref_count.store(1);
  return key;
}

void dsa_up_ref(DsaKey* key) { refcount_inc(&key->ref_count); }

void dsa_free(DsaKey* key) {
  // Null is accepted; the fields are released only when the last reference is dropped.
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

namespace {

// Adds 1 to a big-endian number of `len` bytes, carrying within them.
void increment(uint8_t* v, size_t len) {
  // Walks from the last byte while bytes wrap to zero: {0x00, 0xff} becomes {0x01, 0x00}; all 0xff
  // bytes wrap to all zero.
  for (size_t i = len; i-- > 0;) {
    if (++v[i] != 0) break;
  }
}

bool hash(const DigestMethod* md, const uint8_t* in, size_t len, uint8_t* out) {
  unsigned n = 0;
  // Succeeds only when digest_oneshot returns 1; the reported output length is not used.
  return digest_oneshot(in, len, out, &n, md) == 1;
}

}  // namespace

// Returns 1 and replaces key's p, q, g only on success; on any failure the key is left as it was.
int dsa_generate_parameters(DsaKey* key, unsigned bits, const DigestMethod* md,
                            const uint8_t* seed_in, size_t seed_len, int* counter_out,
                            unsigned long* h_out, BnGencb* cb) {
  if (bits > DSA_MAX_MODULUS_BITS) {
    DSA_PUSH(DSA_R_INVALID_PARAMETERS);
    return 0;
  }
  // q gets exactly 8 * qsize bits (top bit forced below), so the accepted digest sizes give the
  // 160, 224 or 256-bit q that dsa_check_key demands.
  const size_t qsize = md->md_size;
  if (qsize != 20 && qsize != 28 && qsize != 32) {
    DSA_PUSH(DSA_R_INVALID_PARAMETERS);
    return 0;
  }
  // A short caller seed is refused with no error pushed; only its first qsize bytes are used.
  if (seed_in != nullptr && seed_len < qsize) return 0;
  if (bits < 512) bits = 512;
  // Rounded up to a multiple of 64, e.g. 1000 becomes 1024.
  bits = (bits + 63) / 64 * 64;

  uint8_t seed[32] = {}, buf[32], buf2[32], md_out[32];
  bool caller_seed = seed_in != nullptr;
  if (caller_seed) std::memcpy(seed, seed_in, qsize);
  Scratch s;
  bool ok = s.ctx != nullptr;
  BigNum *W = nullptr, *X = nullptr, *c = nullptr, *p = nullptr, *q = nullptr, *test = nullptr,
         *r0 = nullptr, *g = nullptr;
  if (ok) {
    bn_ctx_start(s.ctx);
    W = bn_ctx_get(s.ctx);
    X = bn_ctx_get(s.ctx);
    c = bn_ctx_get(s.ctx);
    p = bn_ctx_get(s.ctx);
    q = bn_ctx_get(s.ctx);
    test = bn_ctx_get(s.ctx);
    r0 = bn_ctx_get(s.ctx);
    g = bn_ctx_get(s.ctx);
    // test = 2^(bits - 1), the lower bound p must reach.
    ok = g != nullptr && bn_set_word(test, 0) && bn_set_bit(test, static_cast<int>(bits) - 1);
  }
  int counter = 0;
  unsigned long h = 2;
  // Extra hash blocks per candidate: for bits 1024, n is 6, so W is built from seven hashes.
  const unsigned n = (bits - 1) / 160;
  for (int m = 0; ok;) {
    // Step 3: q from the seed.
    if (!bn_gencb_call(cb, 0, m++)) {
      ok = false;
      break;
    }
    if (!caller_seed) rand_bytes(seed, qsize);
    const bool random_seed = !caller_seed;
    caller_seed = false;  // the caller's seed serves the first try only
    std::memcpy(buf, seed, qsize);
    std::memcpy(buf2, seed, qsize);
    increment(buf, qsize);
    // U = H(seed) ^ H(seed + 1); buf2 is overwritten by the second hash.
    if (!hash(md, seed, qsize, md_out) || !hash(md, buf, qsize, buf2)) {
      ok = false;
      break;
    }
    for (size_t i = 0; i < qsize; i++) md_out[i] ^= buf2[i];
    // The top bit fixes q's length and the low bit makes it odd.
    md_out[0] |= 0x80;
    md_out[qsize - 1] |= 0x01;
    if (bn_from_be_bytes(md_out, qsize, q) == nullptr) {
      ok = false;
      break;
    }
    int is_prime = 0;
    if (!bn_primality_test(&is_prime, q, 50, s.ctx, random_seed ? 1 : 0, cb)) {
      ok = false;
      break;
    }
    // A composite q loops back; the caller's seed is already spent, so the next try draws a random
    // seed.
    if (!is_prime) continue;
    if (!bn_gencb_call(cb, 2, 0) || !bn_gencb_call(cb, 3, 0)) {
      ok = false;
      break;
    }
    // Step 5: p for counter 0..4095; V runs on from seed + 1.
    std::memcpy(buf, seed, qsize);
    increment(buf, qsize);
    bool found = false;
    for (counter = 0; counter < 4096 && ok; counter++) {
      if (counter != 0 && !bn_gencb_call(cb, 0, counter)) {
        ok = false;
        break;
      }
      ok = bn_set_word(W, 0);
      // W = sum over k of H(V_k) << (8 * qsize * k), with V advanced before each hash, so counter
      // 0 starts at seed + 2.
      for (unsigned k = 0; k <= n && ok; k++) {
        increment(buf, qsize);
        ok = hash(md, buf, qsize, md_out) && bn_from_be_bytes(md_out, qsize, r0) != nullptr &&
             bn_lshift(r0, r0, static_cast<int>(8 * qsize * k)) && bn_add(W, W, r0);
      }
      // X = (W mod 2^(bits-1)) + 2^(bits-1), c = X mod 2q, p = X - (c - 1), so p - 1 is a multiple
      // of 2q: q = 11, X = 100 gives c = 12 and p = 89, and 88 = 8 * 11.
      ok = ok && bn_mask_bits(W, static_cast<int>(bits) - 1) && bignum_copy(X, W) != nullptr &&
           bn_add(X, X, test) && bn_lshift1(r0, q) && bn_nnmod(c, X, r0, s.ctx) &&
           bn_sub_word(c, 1) && bn_sub(p, X, c);
      if (!ok) break;
      // Subtracting c - 1 can take p below 2^(bits - 1); such a candidate is skipped.
      if (BN_cmp(p, test) >= 0) {
        int p_prime = 0;
        if (!bn_primality_test(&p_prime, p, 50, s.ctx, 1, cb)) {
          ok = false;
          break;
        }
        if (p_prime) {
          found = true;
          break;
        }
      }
    }
    // The break on success comes before counter++, so counter is the index of the p found; 4096
    // misses go back for a new seed.
    if (found || !ok) break;
  }
  // Step 6: g = h^((p - 1) / q) mod p for the first h that gives g != 1.
  if (ok) {
    MontCtx* mont = nullptr;
    // r0 = (p - 1) / q is the exponent; c and test are reused for the remainder and for h.
    ok = bn_gencb_call(cb, 2, 1) && bignum_copy(test, p) != nullptr && bn_sub_word(test, 1) &&
         bn_div(r0, c, test, q, s.ctx) && (mont = mont_ctx_new_for_modulus(p, s.ctx)) != nullptr;
    // h starts at 2 and stops at the first value giving g != 1; the break comes before h++, so
    // h_out is the h actually used.
    for (; ok; h++) {
      ok = bn_set_word(test, h) && bn_mod_exp_mont(g, test, r0, p, s.ctx, mont);
      if (ok && !bignum_is_one(g)) break;
    }
    mont_ctx_free(mont);
    ok = ok && bn_gencb_call(cb, 3, 1);
  }
  // Copies are taken first so an allocation failure leaves the key untouched; the old Montgomery
  // contexts belong to the old p and q and are rebuilt on next use.
  if (ok) {
    BigNum* np = bignum_dup(p);
    BigNum* nq = bignum_dup(q);
    BigNum* ng = bignum_dup(g);
    ok = np != nullptr && nq != nullptr && ng != nullptr;
    if (ok) {
      bignum_free(key->p);
      bignum_free(key->q);
      bignum_free(key->g);
      key->p = np;
      key->q = nq;
      key->g = ng;
      mont_ctx_free(key->mont_p);
      mont_ctx_free(key->mont_q);
      key->mont_p = key->mont_q = nullptr;
      if (counter_out != nullptr) *counter_out = counter;
      if (h_out != nullptr) *h_out = h;
    } else {
      bignum_free(np);
      bignum_free(nq);
      bignum_free(ng);
    }
  }
  if (s.ctx != nullptr) bn_ctx_end(s.ctx);
  cleanse(seed, sizeof(seed));
  // Every failure after the early checks, including a callback asking to stop, is reported as
  // DSA_R_BN_FAILURE.
  if (!ok) DSA_PUSH(DSA_R_BN_FAILURE);
  return ok;
}

// Checks sizes and ranges only, not primality; returns 0 with a reason pushed on the first rule
// broken.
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
  // Each key part is checked only when present: pub_key must be positive and below p, priv_key
  // positive and below q.
  if ((key->pub_key != nullptr && (!positive(key->pub_key) || BN_cmp(key->pub_key, key->p) >= 0)) ||
      (key->priv_key != nullptr &&
       (!positive(key->priv_key) || BN_cmp(key->priv_key, key->q) >= 0))) {
    DSA_PUSH(DSA_R_INVALID_PARAMETERS);
    return 0;
  }
  return 1;
}

// Upper bound on the DER signature: a SEQUENCE of two INTEGERs, each up to nq + 1 bytes for a
// leading zero; der_len is the tag-free length-of-length. For a 20-byte q: integer = 1 + 1 + 21 =
// 23, v = 46, total 48.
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
  // Reuses the key's pub_key object when there is one; a fresh one is freed on failure and the key
  // is not touched.
  BigNum* pub = key->pub_key != nullptr ? key->pub_key : bignum_new();
  // pub = g^priv_key mod p with the constant-time exponentiation, reading key->priv_key.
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
  // An existing priv_key object is overwritten in place; a new one is freed if drawing fails. If
  // computing the public key then fails, the new private value stays.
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
  // m is the digest cut to q's byte length, reduced mod q and widened to q's word width so the
  // fixed-width steps below all see q-sized operands.
  bool ok = k != nullptr && xr != nullptr && r != nullptr && sv != nullptr &&
            digest_number(m, digest, digest_len, BN_num_bytes(key->q)) &&
            bn_nnmod(m, m, key->q, s.ctx) && bn_resize_words(m, static_cast<size_t>(qwidth));
  // Attempts 0 to 32 retry while r or s comes out zero; the 34th attempt fails.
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
  // On success r and sv pass to sig with their widths trimmed; otherwise both are freed and null
  // is returned.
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

// Returns 0 only on errors; a signature with r or s out of [1, q) returns 1 with *valid still 0.
// Computes w = s^-1, u1 = m w, u2 = r w mod q and accepts when (g^u1 pub^u2 mod p) mod q equals r.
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

// Maps the check to 1 for valid, 0 for invalid and -1 for an error.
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
  // Writes SEQUENCE { r, s }; cbb_flush commits the nested sequence into builder.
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
  // The sequence must hold exactly two unsigned INTEGERs and nothing else; bytes after the
  // sequence are left in reader.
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
  // Writes SEQUENCE { p, q, g } in that order, the order dsa_parse_parameters reads.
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
  // A well-formed encoding is still refused unless the values pass dsa_check_key, which pushes its
  // own reason.
  if (!dsa_check_key(key)) {
    dsa_free(key);
    return nullptr;
  }
  return key;
}

}  // namespace crypto
