// The point object, the reference-counted key with its method record, and the key setters and
// checks that work on them.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "crypto/bn/bignum.h"
#include "crypto/bn/internal/bn_internal.h"
#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"
#include "crypto/ec/ec.h"
#include "crypto/ec/internal/ec_internal.h"

namespace crypto {

namespace {

int fail(int reason) {
  CRYPTO_PUT_ERROR(ERR_LIB_EC, reason);
  return 0;
}

// The key and its count in one block; ec_key_new hands out the key, which comes first.
struct CountedKey {
  // EcKey must stay the first member, so the pointer ec_key_new hands out converts back to the
  // whole block.
  EcKey key;
  // ec_key_new starts the count at 1, and the block is freed when the count drops to zero.
  std::atomic<uint32_t> refs;
};
// Guards the cast in counted: a key pointer and its block address must coincide.
static_assert(offsetof(CountedKey, key) == 0);

// Valid only for keys from ec_key_new, because it treats the key as the head of a CountedKey.
CountedKey* counted(EcKey* key) { return reinterpret_cast<CountedKey*>(key); }

// Every hook is empty and no flag is set, so ec_key_new skips init and ec_key_free skips finish.
const EcKeyMethod kDefaultMethod = {nullptr, nullptr, nullptr, nullptr, 0};

// Big-endian bytes of a big number below 2^(8 len); false when it is negative or wider.
bool bn_to_field_bytes(const BigNum* v, uint8_t* out, size_t len) {
  return !BN_is_negative(v) && BN_num_bytes(v) <= len && bn_to_be_bytes_padded(out, len, v);
}

}  // namespace

// ---- Group queries ------------------------------------------------------------------------------

const EcGroup* ec_group_by_curve_id(int id) { return ec_group_by_nid(id); }

// Maps the four NIST curve ids to their short names; any other id, secp256k1 included, gives null.
const char* ec_curve_short_name(int id) {
  switch (id) {
    case NID_secp224r1:
      return "P-224";
    case NID_X9_62_prime256v1:
      return "P-256";
    case NID_secp384r1:
      return "P-384";
    case NID_secp521r1:
      return "P-521";
    default:
      return nullptr;
  }
}

int ec_group_get_curve_nid(const EcGroup* group) { return group->curve_name; }
const BigNum* ec_group_order(const EcGroup* group) { return &group->order->N; }
const EcJacobian* ec_group_generator(const EcGroup* group) { return &group->generator; }
unsigned ec_group_field_bits(const EcGroup* group) { return BN_num_bits(&group->field->N); }
unsigned ec_group_order_bits(const EcGroup* group) { return group->order_bits; }

// Each of p, a and b is optional; a null argument is skipped.
int ec_group_curve_params(const EcGroup* group, BigNum* p, BigNum* a, BigNum* b) {
  uint8_t bytes[EC_MAX_BYTES];
  size_t len = 0;
  if (p != nullptr && bignum_copy(p, &group->field->N) == nullptr) return 0;
  if (a != nullptr) {
    // -3 on the NIST curves, 0 on secp256k1.
    if (group->curve_name == NID_secp256k1) {
      bignum_set_zero(a);
    } else if (bignum_copy(a, &group->field->N) == nullptr || !bn_sub_word(a, 3)) {
      return 0;
    }
  }
  if (b != nullptr) {
    // b is stored in Montgomery form, so it is converted out through its byte encoding before
    // becoming a big number.
    ec_mont_felem_to_bytes(&group->mont, bytes, &len, &group->b);
    if (bn_from_be_bytes(bytes, len, b) == nullptr) return 0;
  }
  return 1;
}

// Returns 0 for the same object or for two groups sharing a non-zero curve id, and 1 otherwise. An
// unnamed group therefore equals only itself.
int ec_group_compare(const EcGroup* a, const EcGroup* b, const void*) {
  if (a == b) return 0;
  return a != nullptr && b != nullptr && a->curve_name != 0 && a->curve_name == b->curve_name ? 0
                                                                                              : 1;
}

// Groups carry no reference count here: taking a reference returns the same pointer, and releasing
// does nothing.
const EcGroup* ec_group_copy_ref(const EcGroup* group) { return group; }
void ec_group_release(const EcGroup*) {}

// ---- Points -------------------------------------------------------------------------------------

EcPoint* ec_point_new(const EcGroup* group) {
  if (group == nullptr) {
    fail(ERR_NULL_ARGUMENT);
    return nullptr;
  }
  auto* p = static_cast<EcPoint*>(mem_alloc(sizeof(EcPoint)));
  if (p == nullptr) return nullptr;
  // The point starts zeroed with its group set. Every later call checks its group argument against
  // this group pointer.
  std::memset(p, 0, sizeof(*p));
  p->group = group;
  return p;
}

void ec_point_free(EcPoint* point) { mem_free(point); }

int ec_point_is_infinity(const EcGroup* group, const EcPoint* point) {
  // A group mismatch returns 0, the same value as a finite point, with an error queued.
  if (point->group != group) return fail(ec_reason::kIncompatibleObjects);
  return ec_point_is_at_infinity(group, &point->raw) ? 1 : 0;
}

// Compares without inversion by cross-multiplying. For example, (X, Y, Z) and (4X, 8Y, 2Z) are
// equal because 4X * Z^2 = X * (2Z)^2 and 8Y * Z^3 = Y * (2Z)^3.
int ec_point_equal_jacobian(const EcGroup* g, const EcJacobian* a, const EcJacobian* b) {
  // X_a Z_b^2 = X_b Z_a^2 and Y_a Z_b^3 = Y_b Z_a^3, decided by masks.
  const EcMontGroup* m = &g->mont;
  EcFelem za2, zb2, u1, u2, s1, s2;
  ec_mont_felem_sqr(m, &za2, &a->Z);
  ec_mont_felem_sqr(m, &zb2, &b->Z);
  ec_mont_felem_mul(m, &u1, &a->X, &zb2);
  ec_mont_felem_mul(m, &u2, &b->X, &za2);
  // za2 and zb2 become Z_a^3 and Z_b^3 for the Y comparison.
  ec_mont_felem_mul(m, &za2, &za2, &a->Z);
  ec_mont_felem_mul(m, &zb2, &zb2, &b->Z);
  ec_mont_felem_mul(m, &s1, &a->Y, &zb2);
  ec_mont_felem_mul(m, &s2, &b->Y, &za2);
  ec_felem_sub(m, &u1, &u1, &u2);
  ec_felem_sub(m, &s1, &s1, &s2);
  const BN_ULONG a_finite = ec_felem_non_zero_mask(m, &a->Z);
  const BN_ULONG b_finite = ec_felem_non_zero_mask(m, &b->Z);
  const BN_ULONG differ = ec_felem_non_zero_mask(m, &u1) | ec_felem_non_zero_mask(m, &s1);
  // The points are equal when both are at infinity, or both are finite with matching coordinates;
  // one at infinity and one finite always differ. Only the final verdict is declassified.
  const BN_ULONG equal = (~a_finite & ~b_finite) | (a_finite & b_finite & ~differ);
  return internal::bn_declassify_bool(equal != 0) ? 1 : 0;
}

// Returns 0 for equal points, 1 for different ones and -1 for a group mismatch.
int ec_point_compare(const EcGroup* group, const EcPoint* a, const EcPoint* b) {
  if (a->group != group || b->group != group) {
    fail(ec_reason::kIncompatibleObjects);
    return -1;
  }
  return ec_point_equal_jacobian(group, &a->raw, &b->raw) ? 0 : 1;
}

int ec_point_get_affine_bn(const EcGroup* group, const EcPoint* point, BigNum* x, BigNum* y) {
  if (point->group != group) return fail(ec_reason::kIncompatibleObjects);
  uint8_t xb[EC_MAX_BYTES], yb[EC_MAX_BYTES];
  if (!ec_point_get_affine(group, &point->raw, xb, yb)) return 0;
  const size_t fb = group->field_bytes;
  // A null x or y skips that coordinate. Each coordinate is read as field_bytes big-endian bytes.
  return (x == nullptr || bn_from_be_bytes(xb, fb, x) != nullptr) &&
         (y == nullptr || bn_from_be_bytes(yb, fb, y) != nullptr);
}

// Every failure below sets the point to the generator, so the point never keeps partial or
// unchecked coordinates.
void ec_set_safe_point(const EcGroup* group, EcJacobian* out) { *out = group->generator; }

int ec_point_set_affine_bn(const EcGroup* group, EcPoint* point, const BigNum* x, const BigNum* y) {
  if (point->group != group) return fail(ec_reason::kIncompatibleObjects);
  if (x == nullptr || y == nullptr) return fail(ERR_NULL_ARGUMENT);
  const size_t fb = group->field_bytes;
  uint8_t xb[EC_MAX_BYTES], yb[EC_MAX_BYTES], pb[EC_MAX_BYTES];
  ec_internal::words_to_be_bytes(pb, fb, group->field->N.d);
  // Both sides are big-endian with the same length, so memcmp order is numeric order. For example,
  // with p = 0x17 in one byte, x = 0x17 compares equal and is rejected, while 0x16 passes.
  if (!bn_to_field_bytes(x, xb, fb) || !bn_to_field_bytes(y, yb, fb) ||
      std::memcmp(xb, pb, fb) >= 0 || std::memcmp(yb, pb, fb) >= 0) {
    ec_set_safe_point(group, &point->raw);
    return fail(ec_reason::kCoordinatesOutOfRange);
  }
  EcJacobian p{};
  // Converts each coordinate to Montgomery form; this conversion applies its own below-p check
  // again.
  if (!ec_mont_felem_from_bytes(&group->mont, &p.X, xb, fb) ||
      !ec_mont_felem_from_bytes(&group->mont, &p.Y, yb, fb)) {
    ec_set_safe_point(group, &point->raw);
    return 0;
  }
  // Z = 1 makes the Jacobian point equal to the affine point.
  ec_internal::felem_one(group, &p.Z);
  if (!ec_point_is_on_curve(group, &p)) {
    ec_set_safe_point(group, &point->raw);
    return fail(ec_reason::kPointIsNotOnCurve);
  }
  // point keeps its previous value until every check has passed.
  point->raw = p;
  return 1;
}

size_t ec_point_to_octets(const EcGroup* group, const EcPoint* point, EcPointForm form,
                          uint8_t* out, size_t out_cap) {
  if (point->group != group) return fail(ec_reason::kIncompatibleObjects);
  return ec_point_to_octets(group, &point->raw, form, out, out_cap);
}

int ec_point_from_octets(const EcGroup* group, EcPoint* point, const uint8_t* in, size_t len) {
  if (point->group != group) return fail(ec_reason::kIncompatibleObjects);
  return ec_point_from_octets(group, &point->raw, in, len);
}

int ec_point_marshal(CBB* out, const EcGroup* group, const EcPoint* point, EcPointForm form) {
  // The first call, with no buffer, only measures. The second writes into the reserved space and
  // must produce the same length.
  const size_t len = ec_point_to_octets(group, point, form, nullptr, 0);
  uint8_t* p = nullptr;
  return len != 0 && cbb_add_space(out, &p, len) &&
         ec_point_to_octets(group, point, form, p, len) == len;
}

int ec_group_marshal_curve_oid(CBB* out, const EcGroup* group) {
  const uint8_t* oid;
  size_t len;
  CBB child;
  // Writes the curve's OID as one ASN.1 OBJECT and flushes it into out; an unknown curve id fails
  // at the first step.
  return ec_curve_oid(group->curve_name, &oid, &len) &&
         cbb_add_asn1(out, &child, CBS_ASN1_OBJECT) && cbb_add_bytes(&child, oid, len) &&
         cbb_flush(out);
}

// ---- Reference-counted keys ---------------------------------------------------------------------

const EcKeyMethod* ec_key_method_default() { return &kDefaultMethod; }

EcKey* ec_key_new() {
  // Value-initialised, so every key field starts zeroed or at its default.
  auto* c = new (std::nothrow) CountedKey{};
  if (c == nullptr) {
    fail(ERR_ALLOC_FAILED);
    return nullptr;
  }
  c->refs.store(1, std::memory_order_relaxed);
  c->key.key_method = &kDefaultMethod;
  if (c->key.key_method->init != nullptr && !c->key.key_method->init(&c->key)) {
    delete c;
    return nullptr;
  }
  return &c->key;
}

int ec_key_up_ref(EcKey* key) {
  // Relaxed ordering is enough for an increment, because the caller already holds a reference.
  counted(key)->refs.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

void ec_key_free(EcKey* key) {
  if (key == nullptr) return;
  CountedKey* c = counted(key);
  // acq_rel makes every other holder's writes visible to the thread that drops the last reference,
  // before finish and the wipe. Every other thread returns here.
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (key->key_method != nullptr && key->key_method->finish != nullptr)
    key->key_method->finish(key);
  mem_cleanse(&c->key, sizeof(c->key));
  delete c;
}

int ec_key_set_group(EcKey* key, const EcGroup* group) {
  // Once set, the group can only be set again to the same group.
  if (key->group != nullptr) {
    return key->group == group ? 1 : fail(ec_reason::kGroupMismatch);
  }
  // Key material must never exist without a group, so finding it that way stops the process.
  if (key->has_private || key->has_public) fatal_error("EC key holds a key but no group");
  if (group == nullptr) return 0;
  key->group = group;
  return 1;
}

int ec_key_set_private_key(EcKey* key, const BigNum* d) {
  const EcGroup* g = key->group;
  if (g == nullptr) return fail(ec_reason::kMissingParameters);
  const size_t w = static_cast<size_t>(g->order->N.width);
  uint8_t bytes[EC_MAX_BYTES];
  EcScalar s{};
  // Negative, wider than the order or not below it: not a scalar of the group.
  bool in_range = d != nullptr && !BN_is_negative(d) && BN_num_bytes(d) <= g->order_bytes &&
                  bn_to_be_bytes_padded(bytes, g->order_bytes, d);
  if (in_range) {
    bn_be_bytes_to_words(s.words, w, bytes, g->order_bytes);
    // Only the outcome of the constant-time comparison with the order is declassified, not d
    // itself.
    in_range = internal::bn_declassify_bool(bn_cmp_words_ct(s.words, w, g->order->N.d, w) < 0);
  }
  mem_cleanse(bytes, sizeof(bytes));
  // This queues kInvalidScalar, and the check below adds kInvalidPrivateKey, so an out-of-range d
  // leaves both errors on the queue.
  if (!in_range) fail(ec_reason::kInvalidScalar);
  // A zero scalar is also refused, so an accepted key lies in 1 to n - 1.
  BN_ULONG acc = 0;
  for (size_t i = 0; i < w; i++) acc |= s.words[i];
  if (!in_range || !internal::bn_declassify_bool(acc != 0)) {
    mem_cleanse(&s, sizeof(s));
    return fail(ec_reason::kInvalidPrivateKey);
  }
  // The old private scalar is wiped before it is replaced.
  mem_cleanse(&key->priv, sizeof(key->priv));
  key->priv = s;
  key->has_private = true;
  mem_cleanse(&s, sizeof(s));
  return 1;
}

int ec_key_set_public_key(EcKey* key, const EcPoint* point) {
  const EcGroup* g = key->group;
  if (g == nullptr) return fail(ec_reason::kMissingParameters);
  // A null point clears the public key and returns 0 with no error queued.
  if (point == nullptr) {
    std::memset(&key->pub, 0, sizeof(key->pub));
    key->has_public = false;
    return 0;
  }
  // The point at infinity is refused as a public key.
  if (ec_point_is_infinity(g, point)) return fail(ec_reason::kPointAtInfinity);
  if (point->group != g) return fail(ec_reason::kGroupMismatch);
  key->pub = point->raw;
  key->has_public = true;
  return 1;
}

int ec_key_is_opaque(const EcKey* key) {
  return key->key_method != nullptr && (key->key_method->flags & EC_KEY_METHOD_OPAQUE) != 0;
}

int ec_key_get_point_form(const EcKey* key) { return key->point_form; }
int ec_key_get_enc_flags(const EcKey* key) { return key->enc_flags; }

int ec_key_validate(const EcKey* key) {
  // A key flagged opaque is refused outright.
  if (ec_key_is_opaque(key)) return fail(ec_reason::kPublicKeyValidationFailed);
  if (!ec_key_check(key)) return 0;
  const EcGroup* g = key->group;
  EcFelem one;
  ec_internal::felem_one(g, &one);
  // When Z equals the field's one, X and Y are the affine coordinates themselves, so they are
  // checked against p.
  if (std::memcmp(key->pub.Z.words, one.words, g->field_bytes) == 0) {
    // Coordinates held reduced: both below p. Checked on their bytes all the same.
    uint8_t x[EC_MAX_BYTES], y[EC_MAX_BYTES], p[EC_MAX_BYTES];
    size_t len = 0;
    ec_mont_felem_to_bytes(&g->mont, x, &len, &key->pub.X);
    ec_mont_felem_to_bytes(&g->mont, y, &len, &key->pub.Y);
    ec_internal::words_to_be_bytes(p, g->field_bytes, g->field->N.d);
    // len is the field's byte length from ec_mont_felem_to_bytes, and for big-endian bytes memcmp
    // order matches numeric order.
    if (std::memcmp(x, p, len) >= 0 || std::memcmp(y, p, len) >= 0) {
      return fail(ec_reason::kCoordinatesOutOfRange);
    }
  }
  return 1;
}

}  // namespace crypto
