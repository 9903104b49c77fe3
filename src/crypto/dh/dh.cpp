/*
 * Manages a reference-counted Diffie-Hellman key that owns its group (p, g, optional q), its key
 * pair and a cached Montgomery context for p. A group comes from dh_set_group, dh_parse_parameters
 * or dh_generate_parameters. Each of these drops the cached context, since it depends on p.
 * dh_generate_key then fills any missing key values. dh_compute_shared, or its padded form,
 * validates the group and the peer value, exponentiates with the private key and rejects
 * degenerate results. Parameters encode as an ASN.1 SEQUENCE of p, g and an optional private-value
 * length.
 */
#include "crypto/dh/dh.h"

#include <new>

#include "crypto/bn/bn_codec.h"
#include "crypto/bn/ffc.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/ct.h"
#include "crypto/core/err.h"
#include "crypto/core/refcount.h"

#define DH_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_DH, (reason))

namespace crypto {

namespace {

using ffc::positive;
using ffc::Scratch;

}  // namespace

// Starts with one reference and returns null if allocation fails.
DhKey* dh_new() {
  auto* key = new (std::nothrow) DhKey{};
  if (key != nullptr) key->ref_count.store(1);
  return key;
}

void dh_up_ref(DhKey* key) { refcount_inc(&key->ref_count); }

// Only the release of the last reference frees the key and every value it owns. A null key is
// ignored.
void dh_free(DhKey* key) {
  if (key == nullptr || !refcount_dec_and_test(&key->ref_count)) return;
  mont_ctx_free(key->mont_p);
  for (BigNum* v : {key->p, key->g, key->q, key->pub_key, key->priv_key}) bignum_free(v);
  delete key;
}

unsigned dh_bits(const DhKey* key) { return key->p == nullptr ? 0 : BN_num_bits(key->p); }
size_t dh_size(const DhKey* key) { return key->p == nullptr ? 0 : BN_num_bytes(key->p); }

// Takes ownership of each non-null argument and frees the value it replaces; a null argument keeps
// the current value. Fails without taking anything if p or g would be left unset.
int dh_set_group(DhKey* key, BigNum* p, BigNum* q, BigNum* g) {
  if ((key->p == nullptr && p == nullptr) || (key->g == nullptr && g == nullptr)) return 0;
  if (p != nullptr) {
    bignum_free(key->p);
    key->p = p;
  }
  if (q != nullptr) {
    bignum_free(key->q);
    key->q = q;
  }
  if (g != nullptr) {
    bignum_free(key->g);
    key->g = g;
  }
  // The cached Montgomery context was built for the old p, so it is dropped here and rebuilt on
  // its next use.
  mont_ctx_free(key->mont_p);
  key->mont_p = nullptr;
  return 1;
}

int dh_check_modulus(const DhKey* key) {
  // Each DH operation here starts with this check. p must be odd and at most DH_MAX_MODULUS_BITS
  // bits, q (if present) non-negative and not above p, and g below p.
  const bool ok =
      key->p != nullptr && key->g != nullptr && positive(key->p) && BN_is_odd(key->p) &&
      BN_num_bits(key->p) <= DH_MAX_MODULUS_BITS &&
      (key->q == nullptr || (!BN_is_negative(key->q) && BN_ucmp(key->q, key->p) <= 0)) &&
      positive(key->g) && BN_ucmp(key->g, key->p) < 0;
  if (!ok) DH_PUSH(DH_R_INVALID_PARAMETERS);
  return ok;
}

// The return value only says whether the check could run. The verdict is in flags, which the
// caller must test as well.
int dh_check_peer_value(const DhKey* key, const BigNum* value, uint32_t* flags) {
  *flags = 0;
  if (!dh_check_modulus(key)) return 0;
  Scratch s;
  if (s.ctx == nullptr) return 0;
  bn_ctx_start(s.ctx);
  BigNum* t = bn_ctx_get(s.ctx);
  bool ok = t != nullptr;
  // With p = 23, negative values, 0 and 1 get TOO_SMALL, and values of 22 or more get TOO_LARGE.
  if (ok && (BN_is_negative(value) || BN_is_zero(value) || bignum_is_one(value))) {
    *flags |= DH_CHECK_PUBKEY_TOO_SMALL;
  }
  // value >= p - 1
  ok = ok && bignum_copy(t, key->p) != nullptr && bn_sub_word(t, 1);
  if (ok && BN_cmp(value, t) >= 0) *flags |= DH_CHECK_PUBKEY_TOO_LARGE;
  if (ok && key->q != nullptr) {
    // The value and q are public: the variable-time exponentiation is fine. The base is reduced
    // first, so values at or above p get their flag instead of failing the check.
    ok = bn_nnmod(t, value, key->p, s.ctx) && bn_mod_exp_mont(t, t, key->q, key->p, s.ctx, nullptr);
    if (ok && !bignum_is_one(t)) *flags |= DH_CHECK_PUBKEY_INVALID;
  }
  bn_ctx_end(s.ctx);
  return ok;
}

int dh_generate_key(DhKey* key) {
  if (!dh_check_modulus(key)) return 0;
  Scratch s;
  // An existing private key is reused, so only the public value is recomputed. Missing values are
  // allocated here and freed again on failure.
  BigNum* priv = key->priv_key != nullptr ? key->priv_key : bignum_new();
  BigNum* pub = key->pub_key != nullptr ? key->pub_key : bignum_new();
  bool ok = s.ctx != nullptr && priv != nullptr && pub != nullptr &&
            mont_ctx_set_locked(&key->mont_p, &key->lock, key->p, s.ctx);
  if (ok && key->priv_key == nullptr) {
    if (key->q != nullptr) {
      ok = bn_rand_range(priv, 1, key->q);
    } else {
      bn_ctx_start(s.ctx);
      BigNum* limit = bn_ctx_get(s.ctx);
      const unsigned pbits = BN_num_bits(key->p);
      // Without q, the private value is drawn below p >> 1, or below 2^priv_length when that
      // length is under pbits - 1. For a 2048-bit p and priv_length 256, the limit is 2^256.
      if (key->priv_length == 0 || key->priv_length >= pbits - 1) {
        ok = limit != nullptr && bn_rshift1(limit, key->p);
      } else {
        ok = limit != nullptr && bn_set_word(limit, 0) &&
             bn_set_bit(limit, static_cast<int>(key->priv_length));
      }
      ok = ok && bn_rand_range(priv, 1, limit);
      bn_ctx_end(s.ctx);
    }
  }
  // The private exponent is secret, so the constant-time exponentiation is used.
  ok = ok && bn_mod_exp_mont_consttime(pub, key->g, priv, key->p, s.ctx, key->mont_p);
  if (!ok) {
    DH_PUSH(DH_R_BN_FAILURE);
    if (priv != key->priv_key) bignum_free(priv);
    if (pub != key->pub_key) bignum_free(pub);
    return 0;
  }
  key->priv_key = priv;
  key->pub_key = pub;
  return 1;
}

int dh_compute_raw(DhKey* key, BigNum* out, const BigNum* peer, BnCtx* ctx) {
  if (!dh_check_modulus(key)) return 0;
  if (key->priv_key == nullptr) {
    DH_PUSH(DH_R_NO_PRIVATE_VALUE);
    return 0;
  }
  uint32_t flags = 0;
  // Rejects the peer both when the check cannot run and when any flag is set.
  if (!dh_check_peer_value(key, peer, &flags) || flags != 0) {
    DH_PUSH(DH_R_INVALID_PUBKEY);
    return 0;
  }
  if (!mont_ctx_set_locked(&key->mont_p, &key->lock, key->p, ctx) ||
      !bn_mod_exp_mont_consttime(out, peer, key->priv_key, key->p, ctx, key->mont_p)) {
    DH_PUSH(DH_R_BN_FAILURE);
    return 0;
  }
  // The result is the output: whether it is 1 or p - 1 is a public verdict.
  ct::unpoison(out->d, sizeof(BN_ULONG) * static_cast<size_t>(out->width));
  bn_ctx_start(ctx);
  BigNum* p_minus_1 = bn_ctx_get(ctx);
  bool ok = p_minus_1 != nullptr && bignum_copy(p_minus_1, key->p) != nullptr &&
            bn_sub_word(p_minus_1, 1);
  if (!ok) {
    bn_ctx_end(ctx);
    DH_PUSH(DH_R_BN_FAILURE);
    return 0;
  }
  // Results 0, 1 and p - 1 are refused as degenerate shared values.
  ok = !(BN_is_zero(out) || bignum_is_one(out) || BN_cmp(out, p_minus_1) == 0);
  bn_ctx_end(ctx);
  if (!ok) {
    DH_PUSH(DH_R_INVALID_PUBKEY);
    return 0;
  }
  return 1;
}

namespace {
// Returns the number of bytes written, or -1. The padded form writes exactly dh_size(key) bytes;
// the plain form returns what bn_to_be_bytes writes. Because shared is below p, it fits in
// dh_size(key) bytes.
int compute(uint8_t* out, const BigNum* peer, DhKey* key, bool padded) {
  Scratch s;
  if (s.ctx == nullptr) return -1;
  bn_ctx_start(s.ctx);
  BigNum* shared = bn_ctx_get(s.ctx);
  int ret = -1;
  if (shared != nullptr && dh_compute_raw(key, shared, peer, s.ctx)) {
    if (padded) {
      if (bn_to_be_bytes_padded(out, dh_size(key), shared)) ret = static_cast<int>(dh_size(key));
    } else {
      ret = static_cast<int>(bn_to_be_bytes(shared, out));
    }
  }
  bn_ctx_end(s.ctx);
  return ret;
}
}  // namespace

int dh_compute_shared(uint8_t* out, const BigNum* peer, DhKey* key) {
  return compute(out, peer, key, false);
}

int dh_compute_shared_padded(uint8_t* out, const BigNum* peer, DhKey* key) {
  return compute(out, peer, key, true);
}

int dh_generate_parameters(DhKey* key, int prime_bits, int generator, BnGencb* cb) {
  if (prime_bits <= 0 || prime_bits > static_cast<int>(DH_MAX_MODULUS_BITS)) {
    DH_PUSH(DH_R_MODULUS_TOO_LARGE);
    return 0;
  }
  Scratch s;
  if (s.ctx == nullptr) return 0;
  bn_ctx_start(s.ctx);
  BigNum* add = bn_ctx_get(s.ctx);
  BigNum* rem = bn_ctx_get(s.ctx);
  // p and g are allocated when missing and stay in the key even if generation fails.
  if (key->p == nullptr) key->p = bignum_new();
  if (key->g == nullptr) key->g = bignum_new();
  bool ok = add != nullptr && key->p != nullptr && key->g != nullptr;
  // Generators 0 and 1 are refused; 2 and 5 get their own add and rem values below.
  if (ok && generator <= 1) {
    DH_PUSH(DH_R_BAD_GENERATOR);
    ok = false;
  }
  if (ok) {
    // add and rem are 24 and 11 for generator 2, 10 and 3 for generator 5, and 2 and 1 for any
    // other generator.
    BN_ULONG a = 2, r = 1;
    if (generator == 2) {
      a = 24;
      r = 11;
    } else if (generator == 5) {
      a = 10;
      r = 3;
    }
    ok = bn_set_word(add, a) && bn_set_word(rem, r) &&
         bn_generate_prime(key->p, prime_bits, 1, add, rem, cb) && bn_gencb_call(cb, 3, 0) &&
         bn_set_word(key->g, static_cast<BN_ULONG>(generator));
  }
  bn_ctx_end(s.ctx);
  if (!ok) {
    DH_PUSH(DH_R_BN_FAILURE);
    return 0;
  }
  // The cached context belongs to the previous p, so it is discarded here too.
  mont_ctx_free(key->mont_p);
  key->mont_p = nullptr;
  return 1;
}

int dh_marshal_parameters(CBB* builder, const DhKey* key) {
  if (key->p == nullptr || key->g == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_DH, ERR_NULL_ARGUMENT);
    return 0;
  }
  CBB seq;
  // Writes SEQUENCE { p, g } and appends the private-value length only when it is nonzero, the
  // layout dh_parse_parameters reads back.
  if (!cbb_add_asn1(builder, &seq, CBS_ASN1_SEQUENCE) || !bn_marshal_asn1(&seq, key->p) ||
      !bn_marshal_asn1(&seq, key->g) ||
      (key->priv_length != 0 && !cbb_add_asn1_uint64(&seq, key->priv_length)) ||
      !cbb_flush(builder)) {
    DH_PUSH(DH_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

DhKey* dh_parse_parameters(CBS* reader) {
  DhKey* key = dh_new();
  if (key == nullptr) return nullptr;
  key->p = bignum_new();
  key->g = bignum_new();
  CBS seq;
  bool ok = key->p != nullptr && key->g != nullptr &&
            cbs_get_asn1(reader, &seq, CBS_ASN1_SEQUENCE) && bn_parse_asn1_unsigned(&seq, key->p) &&
            bn_parse_asn1_unsigned(&seq, key->g);
  // A third element, if present, is the private-value length and must fit in 32 bits.
  if (ok && seq.len != 0) {
    uint64_t len = 0;
    ok = cbs_get_asn1_uint64(&seq, &len) && len <= 0xffffffffu;
    key->priv_length = static_cast<uint32_t>(len);
  }
  // Anything left in the sequence after these elements makes the parse fail.
  ok = ok && seq.len == 0;
  // A parsed group must also pass dh_check_modulus before it is returned.
  if (ok && !dh_check_modulus(key)) ok = false;
  if (!ok) {
    DH_PUSH(DH_R_DECODE_ERROR);
    dh_free(key);
    return nullptr;
  }
  return key;
}

}  // namespace crypto
