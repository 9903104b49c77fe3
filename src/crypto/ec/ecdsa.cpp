// ECDSA: one signing attempt with a given nonce, hedged and RFC 6979 nonces, verification, and the
// DER and fixed-width signature forms.
#include <cstring>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"
#include "crypto/bn/prime.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"
#include "crypto/digest/digest.h"
#include "crypto/digest/sha.h"
#include "crypto/ec/ec.h"
#include "crypto/ec/internal/ec_internal.h"
#include "crypto/hmac/hmac.h"
#include "crypto/rand/rand.h"

namespace crypto {

namespace {

// Bounds both signing loops below: each attempt whose r or s comes out zero asks for another
// nonce, and after 33 such attempts the loops give up with kTooManyIterations.
constexpr int kMaxSignAttempts = 33;

// The order's width in words; every scalar helper here works on exactly this many words of an
// EcScalar.
size_t sw(const EcGroup* g) { return static_cast<size_t>(g->order->N.width); }

// Montgomery arithmetic modulo the order n (constant time).
void scalar_mul_mont(const EcGroup* g, EcScalar* r, const EcScalar* a, const EcScalar* b) {
  // Montgomery product a b R^-1 mod n; with one factor in Montgomery form and the other plain, the
  // result is plain, which the verifier relies on for e s^-1 and r s^-1.
  bn_mod_mul_mont_small(r->words, a->words, b->words, sw(g), g->order);
}
void scalar_to_mont(const EcGroup* g, EcScalar* r, const EcScalar* a) {
  // Multiplying by RR (R^2 mod n) and reducing once yields a R mod n, the Montgomery form of a.
  bn_mod_mul_mont_small(r->words, a->words, g->order->RR.d, sw(g), g->order);
}
void scalar_from_mont(const EcGroup* g, EcScalar* r, const EcScalar* a) {
  // Montgomery reduction of a alone strips one factor of R, turning a R back into a.
  bn_from_mont_small(r->words, sw(g), a->words, sw(g), g->order);
}
void scalar_add(const EcGroup* g, EcScalar* r, const EcScalar* a, const EcScalar* b) {
  BN_ULONG tmp[EC_MAX_WORDS];
  // Both inputs must already be below n, so the sum with its carry is below 2n and one conditional
  // subtraction of n yields the reduced result.
  BN_ULONG carry = bn_add_words(r->words, a->words, b->words, sw(g));
  bn_reduce_once_in_place(r->words, carry, g->order->N.d, tmp, sw(g));
}
// a^-1 for a in Montgomery form, result in Montgomery form (Fermat, constant time).
void scalar_inv_mont(const EcGroup* g, EcScalar* r, const EcScalar* a) {
  // A group-specific inversion takes precedence; the generic Fermat routine below is the fallback.
  if (g->fast != nullptr && g->fast->scalar_inv_mont != nullptr) {
    g->fast->scalar_inv_mont(g, r, a);
    return;
  }
  // Clears the whole scalar, words past the order's width included, before the generic routine
  // writes the low words.
  std::memset(r, 0, sizeof(*r));
  bn_mod_inverse_prime_small(r->words, a->words, sw(g), g->order);
}
BN_ULONG scalar_nonzero_mask(const EcGroup* g, const EcScalar* a) {
  BN_ULONG acc = 0;
  // All words are ORed with no early exit, so the time does not depend on which word is non-zero;
  // the mask is all ones when any bit is set.
  for (size_t i = 0; i < sw(g); i++) acc |= a->words[i];
  return ct_is_nonzero_w(acc);
}
// a mod n for a < 2n.
void scalar_reduce_once(const EcGroup* g, EcScalar* a) {
  BN_ULONG tmp[EC_MAX_WORDS];
  // Only one subtraction of n is possible, so the input must be below 2n; a value of at most
  // order_bits bits always is, since n has exactly order_bits bits.
  bn_reduce_once_in_place(a->words, 0, g->order->N.d, tmp, sw(g));
}

// The leftmost order_bits bits of a byte string as an integer (no reduction).
void bits_to_int(const EcGroup* g, EcScalar* out, const uint8_t* in, size_t len) {
  const size_t nb = g->order_bytes;
  // Bytes past order_bytes are dropped before conversion; the shift below then removes any surplus
  // low bits.
  if (len > nb) len = nb;
  std::memset(out, 0, sizeof(*out));
  bn_be_bytes_to_words(out->words, sw(g), in, len);
  // Example: a 66-byte input for a 521-bit order gives 528 bits, excess 7, a shift right by 7; a
  // 64-byte SHA-512 digest gives 512 bits, excess 0, no shift.
  const size_t excess = 8 * len > g->order_bits ? 8 * len - g->order_bits : 0;
  if (excess != 0) bn_rshift_words(out->words, out->words, static_cast<unsigned>(excess), sw(g));
}

// FIPS 186 digest truncation, then one reduction.
void digest_to_scalar(const EcGroup* g, EcScalar* out, const uint8_t* digest, size_t len) {
  bits_to_int(g, out, digest, len);
  scalar_reduce_once(g, out);
}

// Not yet declassified: callers publish the verdict.
bool scalar_in_range(const EcGroup* g, const EcScalar* k) {
  BN_ULONG tmp[EC_MAX_WORDS];
  // Only the borrow is kept; the difference in tmp is discarded.
  const BN_ULONG borrow = bn_sub_words(tmp, k->words, g->order->N.d, sw(g));  // 1 when k < n
  // 0 - borrow is all ones exactly when k < n, and the AND with the non-zero mask makes the result
  // true only for 0 < k < n.
  return ((0 - borrow) & scalar_nonzero_mask(g, k)) != 0;
}

// ---- HMAC-DRBG of RFC 6979 -------------------------------------------------------------------

struct Rfc6979 {
  const DigestMethod* md;
  // Output length of md, at most 64 as checked before use, so K and V fit.
  size_t hlen;
  uint8_t K[64];
  uint8_t V[64];
  // One context reused by every mac call and cleansed when the nonce is done.
  HmacCtx hmac;

  // out = HMAC_K(V || [sep] || parts...).
  void mac(uint8_t* out, int sep, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
    unsigned len = 0;
    // K and V are consumed by init and update before HMAC_Final writes out, so out may be K or V
    // itself, as every caller passes; a negative sep adds no separator byte and empty parts are
    // skipped.
    CRYPTO_CHECK(hmac_init_ex(&hmac, K, hlen, md) && HMAC_Update(&hmac, V, hlen));
    if (sep >= 0) {
      const uint8_t s = static_cast<uint8_t>(sep);
      CRYPTO_CHECK(HMAC_Update(&hmac, &s, 1));
    }
    if (alen) CRYPTO_CHECK(HMAC_Update(&hmac, a, alen));
    if (blen) CRYPTO_CHECK(HMAC_Update(&hmac, b, blen));
    CRYPTO_CHECK(HMAC_Final(&hmac, out, &len) && len == hlen);
  }
};

}  // namespace

// Returns 0 for a missing key or group instead of failing.
size_t ecdsa_max_der_len(const EcKey* key) {
  return key == nullptr || key->group == nullptr ? 0 : ecdsa_max_der_size(key->group);
}

void ec_digest_to_scalar(const EcGroup* group, EcScalar* out, const uint8_t* digest, size_t len) {
  digest_to_scalar(group, out, digest, len);
}

size_t ecdsa_max_der_size(const EcGroup* group) {
  // Each INTEGER: tag, length (one byte below 128), a leading zero, the value.
  const size_t integer = 2 + 1 + group->order_bytes;
  // Worst case, since the leading zero byte is always counted: for a 32-byte order each INTEGER is
  // 35 bytes, content 70, total 72; for 66 bytes, 69, 138 and 1 + 2 + 138 = 141.
  const size_t content = 2 * integer;
  return 1 + (content < 128 ? 1 : 2) + content;
}

// attempt picks which in-range candidate is returned: 0 gives the first, 2 skips two in-range
// ones; rejected out-of-range candidates are not counted, so equal inputs always give the same k.
int ecdsa_rfc6979_nonce(const EcGroup* g, const DigestMethod* md, const EcScalar* d,
                        const uint8_t* digest, size_t digest_len, unsigned attempt, EcScalar* k) {
  // md_size must fit the 64-byte K and V; a missing digest method is refused the same way.
  if (md == nullptr || md->md_size == 0 || md->md_size > 64) {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ERR_NOT_CALLABLE);
    return 0;
  }
  const size_t nb = g->order_bytes;
  Rfc6979 st;
  st.md = md;
  st.hlen = md->md_size;
  hmac_ctx_init(&st.hmac);
  // int2octets(x) and bits2octets(h1): both order_bytes long.
  uint8_t material[2 * EC_MAX_BYTES];
  ec_scalar_to_bytes(g, material, d);
  EcScalar h;
  // The digest is truncated and reduced mod n before encoding, so the second half of material is
  // always below n.
  digest_to_scalar(g, &h, digest, digest_len);
  ec_scalar_to_bytes(g, material + nb, &h);
  // V starts as hlen bytes of 0x01 and K as hlen bytes of 0x00; the four MACs then key the
  // generator with material under separators 0x00 and 0x01, refreshing V after each new K.
  std::memset(st.V, 0x01, st.hlen);
  std::memset(st.K, 0x00, st.hlen);
  st.mac(st.K, 0x00, material, 2 * nb, nullptr, 0);
  st.mac(st.V, -1, nullptr, 0, nullptr, 0);
  st.mac(st.K, 0x01, material, 2 * nb, nullptr, 0);
  st.mac(st.V, -1, nullptr, 0, nullptr, 0);
  // One spare hlen block, because the loop below may overshoot nb by up to hlen - 1 bytes.
  uint8_t t[EC_MAX_BYTES + 64];
  for (unsigned found = 0;;) {
    size_t tlen = 0;
    // Concatenates V outputs until at least nb bytes exist: with nb 66 and a 32-byte digest, three
    // blocks give 96 bytes, of which bits_to_int keeps the leftmost 66 and shifts off the surplus
    // bits.
    while (tlen < nb) {
      st.mac(st.V, -1, nullptr, 0, nullptr, 0);
      std::memcpy(t + tlen, st.V, st.hlen);
      tlen += st.hlen;
    }
    bits_to_int(g, k, t, nb);
    // Only whether a candidate is in range is revealed.
    if (internal::bn_declassify_bool(scalar_in_range(g, k)) && found++ == attempt) break;
    // Before the next candidate K becomes HMAC_K(V || 0x00) and V is refreshed, whether this
    // candidate was rejected or skipped.
    st.mac(st.K, 0x00, nullptr, 0, nullptr, 0);
    st.mac(st.V, -1, nullptr, 0, nullptr, 0);
  }
  // K, V, the private-key bytes in material, the candidate blocks and h are all wiped; k is the
  // caller's to wipe.
  hmac_ctx_cleanse(&st.hmac);
  mem_cleanse(&st, sizeof(st));
  mem_cleanse(material, sizeof(material));
  mem_cleanse(t, sizeof(t));
  mem_cleanse(&h, sizeof(h));
  return 1;
}

// Returns 1 with sig filled, or 0; *retry is 1 only when r or s came out zero, so the caller can
// tell a bad nonce from a hard failure.
int ecdsa_sign_with_nonce(const EcKey* key, const uint8_t* digest, size_t digest_len,
                          const EcScalar* k, EcdsaSignature* sig, int* retry) {
  *retry = 0;
  const EcGroup* g = key->group;
  if (g == nullptr || !key->has_private) {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ERR_NULL_ARGUMENT);
    return 0;
  }
  // Groups with orders below 160 bits are refused.
  if (g->order_bits < 160) {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ecdsa_reason::kInvalidGroupOrder);
    return 0;
  }
  // r = x(k G) mod n. An R off the curve (a fault in the multiplication) would leak the key
  // through s: no signature, and no retry either.
  EcJacobian R;
  if (!ec_mul_gen_on_curve(g, &R, k)) {
    mem_cleanse(&R, sizeof(R));
    return 0;
  }
  EcFelem rx;
  // to_affine gives x in the field's Montgomery form; the next line converts it to a plain integer
  // below p.
  ec_internal::to_affine(g, &rx, nullptr, &R);
  EcScalar r{}, s{};
  bn_from_mont_small(r.words, sw(g), rx.words, sw(g), g->field);
  // A single subtraction of n turns x into x mod n, given x below 2n.
  scalar_reduce_once(g, &r);
  // s = k^-1 (e + r d) mod n, all in Montgomery form.
  EcScalar e, km, kinv, rm, dm, t;
  // e is the truncated digest reduced mod n.
  digest_to_scalar(g, &e, digest, digest_len);
  scalar_to_mont(g, &km, k);
  // k R inverts to k^-1 R, still in Montgomery form.
  scalar_inv_mont(g, &kinv, &km);
  scalar_to_mont(g, &rm, &r);
  scalar_to_mont(g, &dm, &key->priv);
  scalar_mul_mont(g, &t, &rm, &dm);  // r d R
  // Putting e into Montgomery form gives both addends the same factor R, so the sum is (e + r d)
  // R.
  scalar_to_mont(g, &e, &e);
  scalar_add(g, &t, &t, &e);
  // k^-1 R times (e + r d) R, one R removed, is k^-1 (e + r d) R; scalar_from_mont then strips the
  // last R.
  scalar_mul_mont(g, &t, &kinv, &t);
  scalar_from_mont(g, &s, &t);
  // Only this combined verdict is declassified, not which value was zero.
  const BN_ULONG ok = scalar_nonzero_mask(g, &r) & scalar_nonzero_mask(g, &s);
  int result = 1;
  if (!internal::bn_declassify_bool(ok != 0)) {
    *retry = 1;  // r or s is zero: the caller draws another nonce (nothing is queued)
    result = 0;
  } else {
    // Both values are written as order_bytes big-endian bytes, leading zeros kept.
    sig->len = g->order_bytes;
    ec_scalar_to_bytes(g, sig->r, &r);
    ec_scalar_to_bytes(g, sig->s, &s);
  }
  for (EcScalar* x : {&e, &km, &kinv, &rm, &dm, &t, &s}) mem_cleanse(x, sizeof(*x));
  mem_cleanse(&R, sizeof(R));
  mem_cleanse(&rx, sizeof(rx));
  return result;
}

int ecdsa_sign_digest(const EcKey* key, const uint8_t* digest, size_t digest_len,
                      EcdsaSignature* sig) {
  // A key whose secret lives elsewhere signs through its method.
  if (key->key_method != nullptr && key->key_method->sign != nullptr) {
    return key->key_method->sign(digest, digest_len, sig, key);
  }
  const EcGroup* g = key->group;
  if (g == nullptr || !key->has_private) {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ERR_NULL_ARGUMENT);
    return 0;
  }
  // Additional input: the first 32 bytes of SHA-512(d words || digest), so that a broken or
  // cloned generator state still gives distinct nonces for distinct keys and messages.
  Sha512State hs;
  uint8_t additional[SHA512_DIGEST_LENGTH];
  sha512_init(&hs);
  // The private scalar is hashed as its in-memory words, sw words of BN_ULONG each.
  sha512_update(&hs, key->priv.words, sw(g) * sizeof(BN_ULONG));
  sha512_update(&hs, digest, digest_len);
  sha512_final(additional, &hs);
  EcScalar k{};
  int ok = 0;
  bool hard_failure = false;
  // Each iteration draws a fresh k; a generator failure, or a signing failure that does not ask
  // for a retry, ends the loop as a hard failure.
  for (int attempt = 0; attempt < kMaxSignAttempts && !ok; attempt++) {
    // k uniform in [1, n): rejection sampling over the order's words, at most 99 draws.
    if (!bn_rand_range_words(k.words, 1, g->order->N.d, sw(g), additional)) {
      hard_failure = true;
      break;
    }
    int retry = 0;
    ok = ecdsa_sign_with_nonce(key, digest, digest_len, &k, sig, &retry);
    if (!ok && !retry) {
      hard_failure = true;
      break;
    }
  }
  // This error is recorded only when every attempt asked for a retry; on a hard failure the loop
  // has ended without adding it.
  if (!ok && !hard_failure) CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ecdsa_reason::kTooManyIterations);
  mem_cleanse(&hs, sizeof(hs));
  mem_cleanse(additional, sizeof(additional));
  mem_cleanse(&k, sizeof(k));
  return ok;
}

// Same key and digest always give the same signature; attempt goes into the nonce routine, so a
// retry regenerates the generator from scratch and takes the next in-range candidate.
int ecdsa_sign_deterministic(const EcKey* key, const DigestMethod* md, const uint8_t* digest,
                             size_t digest_len, EcdsaSignature* sig) {
  const EcGroup* g = key->group;
  if (g == nullptr || !key->has_private) {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ERR_NULL_ARGUMENT);
    return 0;
  }
  EcScalar k;
  int ok = 0;
  bool hard_failure = false;
  for (unsigned attempt = 0; attempt < kMaxSignAttempts && !ok; attempt++) {
    int retry = 0;
    // Short-circuit order: a nonce failure breaks at once; otherwise ok takes the signing result,
    // and only a failure that did not set retry breaks.
    if (!ecdsa_rfc6979_nonce(g, md, &key->priv, digest, digest_len, attempt, &k) ||
        (!(ok = ecdsa_sign_with_nonce(key, digest, digest_len, &k, sig, &retry)) && !retry)) {
      hard_failure = true;
      break;
    }
  }
  if (!ok && !hard_failure) CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ecdsa_reason::kTooManyIterations);
  mem_cleanse(&k, sizeof(k));
  return ok;
}

int ecdsa_verify_digest(const EcKey* key, const uint8_t* digest, size_t digest_len,
                        const EcdsaSignature* sig) {
  const EcGroup* g = key->group;
  auto bad = [] {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ecdsa_reason::kBadSignature);
    return 0;
  };
  auto mismatch = [] {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ecdsa_reason::kMismatchedSignature);
    return 0;
  };
  if (g == nullptr || !key->has_public) {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ecdsa_reason::kMissingParameters);
    return 0;
  }
  // Fixed-width signatures must have exactly the order's width.
  if (sig->len != g->order_bytes) return bad();
  EcScalar r{}, s{};
  bn_be_bytes_to_words(r.words, sw(g), sig->r, sig->len);
  bn_be_bytes_to_words(s.words, sw(g), sig->s, sig->len);
  // r and s outside [1, n) are rejected before any arithmetic.
  if (!scalar_in_range(g, &r) || !scalar_in_range(g, &s)) return bad();
  EcScalar e, sm, w, u1, u2;
  digest_to_scalar(g, &e, digest, digest_len);
  // Variable time is allowed because s is public; the result is used below the same way as the
  // other branch's w.
  if (g->fast != nullptr && g->fast->scalar_inv_vartime != nullptr) {
    if (!g->fast->scalar_inv_vartime(g, &w, &s)) {  // s is public here
      CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ERR_INTERNAL);
      return 0;
    }
  } else {
    scalar_to_mont(g, &sm, &s);
    scalar_inv_mont(g, &w, &sm);  // s^-1 R
  }
  // e is plain and w carries R, so the Montgomery product is the plain value e s^-1 mod n.
  scalar_mul_mont(g, &u1, &e, &w);  // e s^-1
  scalar_mul_mont(g, &u2, &r, &w);  // r s^-1
  EcJacobian X;
  // X = u1 G + u2 Q in Jacobian coordinates.
  ec_point_mul_public(g, &X, &u1, &key->pub, &u2);
  // The point at infinity has no x coordinate, so it never matches.
  if (ec_point_is_at_infinity(g, &X)) return mismatch();
  // x(X) mod n = r, compared without inversion: X = r Z^2, or (r + n) Z^2 when r + n < p.
  const EcMontGroup* m = &g->mont;
  EcFelem z2, rf, t;
  ec_mont_felem_sqr(m, &z2, &X.Z);
  std::memset(&rf, 0, sizeof(rf));
  std::memcpy(rf.words, r.words, sw(g) * sizeof(BN_ULONG));
  // r into the field's Montgomery form with the field's RR, to compare against X.X in the same
  // form.
  bn_mod_mul_mont_small(rf.words, rf.words, g->field->RR.d, sw(g), g->field);
  ec_mont_felem_mul(m, &t, &rf, &z2);
  if (ec_internal::felem_equal(g, &t, &X.X)) return 1;
  // x(X) may lie in [n, p) and reduce to r; then x = r + n, which needs r + n < p, that is r < p -
  // n.
  if (g->order_less_than_field &&
      bn_cmp_words_ct(r.words, sw(g), g->field_minus_order.words, sw(g)) < 0) {
    EcFelem rn{};
    bn_add_words(rn.words, r.words, g->order->N.d, sw(g));
    bn_mod_mul_mont_small(rn.words, rn.words, g->field->RR.d, sw(g), g->field);
    ec_mont_felem_mul(m, &t, &rn, &z2);
    if (ec_internal::felem_equal(g, &t, &X.X)) return 1;
  }
  return mismatch();
}

// ---- Signature forms ----------------------------------------------------------------------------

namespace {

// Appends one DER INTEGER of a big-endian unsigned value.
size_t put_integer(uint8_t* out, const uint8_t* v, size_t len) {
  size_t i = 0;
  while (i + 1 < len && v[i] == 0) i++;
  const size_t vlen = len - i;
  // A 0x00 pad keeps the INTEGER non-negative when the top bit is set: 00 80 .. of 32 bytes gives
  // vlen 31, pad 1, then 02 20 00 80.
  const size_t pad = (v[i] & 0x80) ? 1 : 0;
  out[0] = 0x02;
  // Short-form length byte.
  out[1] = static_cast<uint8_t>(vlen + pad);
  if (pad) out[2] = 0;
  std::memcpy(out + 2 + pad, v + i, vlen);
  return 2 + pad + vlen;
}

// Reads one DER INTEGER into order_bytes big-endian bytes.
bool get_integer(const EcGroup* g, CBS* in, uint8_t* out) {
  CBS v;
  // Only encodings accepted by cbs_is_unsigned_asn1_integer get through.
  if (!cbs_get_asn1(in, &v, CBS_ASN1_INTEGER) || !cbs_is_unsigned_asn1_integer(&v)) return false;
  const uint8_t* p = v.data;
  size_t n = v.len;
  // One leading zero byte is dropped; the rest must fit order_bytes and is left-padded with zeros,
  // so a 33-byte 00 ff .. becomes 32 bytes for a 32-byte order.
  if (n > 1 && p[0] == 0) {
    p++;
    n--;
  }
  if (n > g->order_bytes) return false;
  std::memset(out, 0, g->order_bytes - n);
  std::memcpy(out + g->order_bytes - n, p, n);
  return true;
}

}  // namespace

int ecdsa_sig_to_der(const EcGroup* g, const EcdsaSignature* sig, uint8_t* out, size_t out_cap,
                     size_t* out_len) {
  if (sig->len != g->order_bytes) {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ecdsa_reason::kEncodeError);
    return 0;
  }
  // Room for two INTEGERs of tag, length, pad byte and value.
  uint8_t body[2 * (EC_MAX_BYTES + 3)];
  size_t blen = put_integer(body, sig->r, sig->len);
  blen += put_integer(body + blen, sig->s, sig->len);
  // Short-form length under 128, else the two-byte 0x81 form; the total is checked against out_cap
  // before any byte is written.
  const size_t hdr = blen < 128 ? 2 : 3;
  if (out_cap < hdr + blen) {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ecdsa_reason::kEncodeError);
    return 0;
  }
  out[0] = 0x30;
  if (hdr == 2) {
    out[1] = static_cast<uint8_t>(blen);
  } else {
    out[1] = 0x81;
    out[2] = static_cast<uint8_t>(blen);
  }
  std::memcpy(out + hdr, body, blen);
  *out_len = hdr + blen;
  return 1;
}

int ecdsa_sig_from_der(const EcGroup* g, const uint8_t* der, size_t der_len, EcdsaSignature* sig) {
  CBS in, seq;
  cbs_init(&in, der, der_len);
  // Trailing bytes after the SEQUENCE and extra elements inside it are rejected; whether r and s
  // lie in [1, n) is left to verification.
  if (!cbs_get_asn1(&in, &seq, CBS_ASN1_SEQUENCE) || in.len != 0 || !get_integer(g, &seq, sig->r) ||
      !get_integer(g, &seq, sig->s) || seq.len != 0) {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ecdsa_reason::kBadSignature);
    return 0;
  }
  sig->len = g->order_bytes;
  return 1;
}

int ecdsa_sig_from_p1363(const EcGroup* g, const uint8_t* in, size_t len, EcdsaSignature* sig) {
  // r then s, each exactly order_bytes big-endian bytes.
  if (len != 2 * g->order_bytes) {
    CRYPTO_PUT_ERROR(ERR_LIB_ECDSA, ecdsa_reason::kBadSignature);
    return 0;
  }
  sig->len = g->order_bytes;
  std::memcpy(sig->r, in, sig->len);
  std::memcpy(sig->s, in + sig->len, sig->len);
  return 1;
}

}  // namespace crypto
