// EC keys: private scalars, public points, generation, consistency checks and ECDH.
#include <cstring>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/ec/ec.h"
#include "crypto/ec/internal/ec_internal.h"
#include "crypto/rand/rand.h"

namespace crypto {

namespace {

size_t sw(const EcGroup* g) { return static_cast<size_t>(g->order->N.width); }

bool scalar_is_zero(const EcGroup* g, const EcScalar* s) {
  BN_ULONG acc = 0;
  for (size_t i = 0; i < sw(g); i++) acc |= s->words[i];
  return internal::bn_declassify_bool(acc == 0);
}

}  // namespace

void ec_key_clear(EcKey* key) {
  const EcKeyMethod* method = key->key_method;
  mem_cleanse(key, sizeof(*key));
  key->point_form = 4;
  key->key_method = method;
}

int ec_key_set_private_key(EcKey* key, const EcGroup* group, const uint8_t* d, size_t len) {
  EcScalar s;
  if (!ec_scalar_from_bytes(group, &s, d, len) || scalar_is_zero(group, &s)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kInvalidPrivateKey);
    mem_cleanse(&s, sizeof(s));
    return 0;
  }
  ec_key_clear(key);
  key->group = group;
  key->priv = s;
  key->has_private = true;
  ec_point_mul_base(group, &key->pub, &key->priv);
  key->has_public = true;
  mem_cleanse(&s, sizeof(s));
  return 1;
}

int ec_key_set_public_octets(EcKey* key, const EcGroup* group, const uint8_t* in, size_t len) {
  EcJacobian p;
  if (!ec_point_from_octets(group, &p, in, len)) return 0;
  if (ec_point_is_at_infinity(group, &p)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kPointAtInfinity);
    return 0;
  }
  ec_key_clear(key);
  key->group = group;
  key->pub = p;
  key->has_public = true;
  return 1;
}

int ec_key_generate(EcKey* key, const EcGroup* group) {
  const unsigned bits = group->order_bits;
  const size_t nbytes = group->order_bytes;
  uint8_t buf[EC_MAX_BYTES];
  EcScalar s{};
  // Rejection sampling: only the number of draws depends on the secret.
  for (;;) {
    rand_bytes(buf, nbytes);
    if (bits % 8 != 0) buf[0] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
    std::memset(&s, 0, sizeof(s));
    bn_be_bytes_to_words(s.words, sw(group), buf, nbytes);
    const bool below_n = bn_cmp_words_ct(s.words, sw(group), group->order->N.d, sw(group)) < 0;
    if (internal::bn_declassify_bool(below_n) && !scalar_is_zero(group, &s)) break;
  }
  ec_key_clear(key);
  key->group = group;
  key->priv = s;
  key->has_private = true;
  ec_point_mul_base(group, &key->pub, &key->priv);
  key->has_public = true;
  mem_cleanse(buf, sizeof(buf));
  mem_cleanse(&s, sizeof(s));
  return 1;
}

int ec_key_check(const EcKey* key) {
  const EcGroup* g = key->group;
  if (g == nullptr || !key->has_public) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ERR_NULL_ARGUMENT);
    return 0;
  }
  if (ec_point_is_at_infinity(g, &key->pub)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kPointAtInfinity);
    return 0;
  }
  if (!ec_point_is_on_curve(g, &key->pub)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kPointIsNotOnCurve);
    return 0;
  }
  if (key->has_private) {
    // d * G = Q, compared without inversion: X1 Z2^2 = X2 Z1^2 and Y1 Z2^3 = Y2 Z1^3.
    EcJacobian q;
    ec_point_mul_base(g, &q, &key->priv);
    const EcMontGroup* m = &g->mont;
    EcFelem z1s, z2s, a, b, c, d;
    ec_mont_felem_sqr(m, &z1s, &q.Z);
    ec_mont_felem_sqr(m, &z2s, &key->pub.Z);
    ec_mont_felem_mul(m, &a, &q.X, &z2s);
    ec_mont_felem_mul(m, &b, &key->pub.X, &z1s);
    ec_mont_felem_mul(m, &z1s, &z1s, &q.Z);
    ec_mont_felem_mul(m, &z2s, &z2s, &key->pub.Z);
    ec_mont_felem_mul(m, &c, &q.Y, &z2s);
    ec_mont_felem_mul(m, &d, &key->pub.Y, &z1s);
    ec_felem_sub(m, &a, &a, &b);
    ec_felem_sub(m, &c, &c, &d);
    BN_ULONG differ = ec_felem_non_zero_mask(m, &a) | ec_felem_non_zero_mask(m, &c) |
                      ~ec_felem_non_zero_mask(m, &q.Z);
    if (internal::bn_declassify_bool(differ != 0)) {
      CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kInvalidPrivateKey);
      return 0;
    }
  }
  return 1;
}

int ec_key_private_to_bytes(const EcKey* key, uint8_t* out, size_t out_cap, size_t* out_len) {
  if (key->group == nullptr || !key->has_private) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ERR_NULL_ARGUMENT);
    return 0;
  }
  if (out_cap < key->group->order_bytes) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kBufferTooSmall);
    return 0;
  }
  ec_scalar_to_bytes(key->group, out, &key->priv);
  *out_len = key->group->order_bytes;
  return 1;
}

int ecdh_compute_shared(const EcKey* key, const EcJacobian* peer, uint8_t* out, size_t out_cap,
                        size_t* out_len) {
  const EcGroup* g = key->group;
  if (g == nullptr || !key->has_private) {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDH, ecdh_reason::kNoPrivateValue);
    return 0;
  }
  // The peer point is validated as a public key of the group first.
  const bool infinite = ec_point_is_at_infinity(g, peer);
  if (infinite || !ec_point_is_on_curve(g, peer)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC,
                     infinite ? ec_reason::kPointAtInfinity : ec_reason::kPointIsNotOnCurve);
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kPublicKeyValidationFailed);
    return 0;
  }
  // A short buffer would get a truncated secret: refuse it before computing anything.
  if (out_cap < g->field_bytes) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kBufferTooSmall);
    CRYPTO_PUT_ERROR(ERR_LIB_ECDH, ecdh_reason::kPointArithmeticFailure);
    return 0;
  }
  EcJacobian s;
  ec_point_mul(g, &s, peer, &key->priv);
  if (ec_point_is_at_infinity(g, &s)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kPointAtInfinity);
    CRYPTO_PUT_ERROR(ERR_LIB_ECDH, ecdh_reason::kPointArithmeticFailure);
    return 0;
  }
  ec_point_get_affine(g, &s, out, nullptr);
  *out_len = g->field_bytes;
  mem_cleanse(&s, sizeof(s));
  return 1;
}

int ecdh_shared_x_bytes(uint8_t* out, size_t* out_len, const EcPoint* peer, const EcKey* key) {
  if (key->group == nullptr || !key->has_private) {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDH, ecdh_reason::kNoPrivateValue);
    return 0;
  }
  if (peer->group != key->group) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kIncompatibleObjects);
    return 0;
  }
  return ecdh_compute_shared(key, &peer->raw, out, *out_len, out_len);
}

}  // namespace crypto
