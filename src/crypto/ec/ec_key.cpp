// EC keys: private scalars, public points, generation, consistency checks and ECDH.
#include <cstring>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"
#include "crypto/bn/prime.h"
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

// Replaces whatever the key held with the pair (s, s·G).
void install_key_pair(EcKey* key, const EcGroup* group, const EcScalar& s, const EcJacobian& pub) {
  ec_key_clear(key);
  key->group = group;
  key->priv = s;
  key->has_private = true;
  key->pub = pub;
  key->has_public = true;
}

}  // namespace

void ec_key_clear(EcKey* key) {
  const EcKeyMethod* method = key->key_method;
  mem_cleanse(key, sizeof(*key));
  key->point_form = 4;
  key->key_method = method;
}

int ec_mul_gen_on_curve(const EcGroup* group, EcJacobian* out, const EcScalar* k) {
  if (k == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ERR_NULL_ARGUMENT);
    return 0;
  }
  ec_point_mul_base(group, out, k);
  // A fault in the multiplication must not release a point derived from a secret: an off-curve
  // result can leak the scalar.
  if (!ec_point_is_on_curve(group, out)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ERR_INTERNAL);
    return 0;
  }
  return 1;
}

int ec_key_set_private_key(EcKey* key, const EcGroup* group, const uint8_t* d, size_t len) {
  EcScalar s{};
  // Wider than the order (after leading zeros) or not below it: not a scalar of the group
  // (INVALID_SCALAR), as for a big number; zero is refused as a private key only.
  while (len > group->order_bytes && d[0] == 0) {
    d++;
    len--;
  }
  bool in_range = len <= group->order_bytes;
  if (in_range) {
    bn_be_bytes_to_words(s.words, sw(group), d, len);
    in_range = internal::bn_declassify_bool(
        bn_cmp_words_ct(s.words, sw(group), group->order->N.d, sw(group)) < 0);
  }
  if (!in_range) CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kInvalidScalar);
  if (!in_range || scalar_is_zero(group, &s)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kInvalidPrivateKey);
    mem_cleanse(&s, sizeof(s));
    return 0;
  }
  EcJacobian pub;
  if (!ec_mul_gen_on_curve(group, &pub, &s)) {
    mem_cleanse(&s, sizeof(s));
    mem_cleanse(&pub, sizeof(pub));
    return 0;
  }
  install_key_pair(key, group, s, pub);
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
  if (key == nullptr || group == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ERR_NULL_ARGUMENT);
    return 0;
  }
  if (group->order_bits < 160) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kInvalidGroupOrder);
    return 0;
  }
  // d uniform in [1, n) by rejection sampling over the order's words (at most 99 draws): only the
  // number of draws depends on the secret.
  static constexpr uint8_t kNoAdditionalInput[32] = {};
  EcScalar s{};
  EcJacobian pub;
  int ok = bn_rand_range_words(s.words, 1, group->order->N.d, sw(group), kNoAdditionalInput) &&
           ec_mul_gen_on_curve(group, &pub, &s);
  if (ok) install_key_pair(key, group, s, pub);
  mem_cleanse(&s, sizeof(s));
  mem_cleanse(&pub, sizeof(pub));
  return ok;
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
    EcJacobian q;
    if (!ec_mul_gen_on_curve(g, &q, &key->priv)) {
      mem_cleanse(&q, sizeof(q));
      CRYPTO_PUT_ERROR(ERR_LIB_EC, ERR_LIB_EC);  // failure inside the curve routines
      return 0;
    }
    const int same = ec_point_equal_jacobian(g, &q, &key->pub);
    mem_cleanse(&q, sizeof(q));
    if (!same) {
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
  int ok = 0;
  // A faulty multiplication must not hand out bytes of a point off the curve.
  if (!ec_point_is_on_curve(g, &s)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ERR_INTERNAL);
    CRYPTO_PUT_ERROR(ERR_LIB_ECDH, ecdh_reason::kPointArithmeticFailure);
  } else if (!ec_point_get_affine(g, &s, out, nullptr)) {  // infinity: POINT_AT_INFINITY
    CRYPTO_PUT_ERROR(ERR_LIB_ECDH, ecdh_reason::kPointArithmeticFailure);
  } else {
    *out_len = g->field_bytes;
    ok = 1;
  }
  mem_cleanse(&s, sizeof(s));
  return ok;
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
