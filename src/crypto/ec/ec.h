#pragma once
// Elliptic curves over the NIST primes P-256, P-384 and P-521: built-in groups, points and their
// SEC 1 encodings, keys, ECDH and ECDSA (hedged random nonces, RFC 6979 deterministic nonces, the
// DER and fixed-width r || s signature forms).
//
// Secrets (private scalars, nonces, shared points) are handled in constant time; public inputs
// (peer points, signatures under verification) may take value-dependent time. Every function that
// can fail returns 0 (or false) and records one error of library ERR_LIB_EC for the thread.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/bytestring/bytestring.h"
#include "crypto/core/obj.h"
#include "crypto/ec/ec_mont.h"

namespace crypto {

struct DigestMethod;
struct BigNum;

// Curves are named by their object numbers (NID_X9_62_prime256v1, NID_secp384r1,
// NID_secp521r1 of the object table).

// Reasons recorded under ERR_LIB_EC.
namespace ec_reason {
inline constexpr int kBufferTooSmall = 100;
inline constexpr int kCoordinatesOutOfRange = 101;
inline constexpr int kIncompatibleObjects = 106;
inline constexpr int kInvalidCompressedPoint = 107;
inline constexpr int kInvalidCompressionBit = 108;
inline constexpr int kInvalidEncoding = 109;
inline constexpr int kInvalidForm = 111;
inline constexpr int kInvalidGroupOrder = 112;
inline constexpr int kInvalidPrivateKey = 113;
inline constexpr int kMissingParameters = 114;
inline constexpr int kPointAtInfinity = 119;
inline constexpr int kPointIsNotOnCurve = 120;
inline constexpr int kUnknownGroup = 123;
inline constexpr int kDecodeError = 128;
inline constexpr int kGroupMismatch = 130;
inline constexpr int kPublicKeyValidationFailed = 132;
inline constexpr int kInvalidScalar = 133;
// A DER writer failed for another reason than the buffer (the reason table gives this name no
// number of its own).
inline constexpr int kEncodeError = 129;
}  // namespace ec_reason

// Reasons recorded under ERR_LIB_ECDSA.
namespace ecdsa_reason {
inline constexpr int kBadSignature = 100;
inline constexpr int kMissingParameters = 101;
inline constexpr int kEncodeError = 105;
inline constexpr int kTooManyIterations = 106;
// An order below 160 bits (the number the curve code names INVALID_GROUP_ORDER).
inline constexpr int kInvalidGroupOrder = 112;
// A well-formed signature that does not match the digest and key.
inline constexpr int kMismatchedSignature = 102;
}  // namespace ecdsa_reason

// Reasons recorded under ERR_LIB_ECDH.
namespace ecdh_reason {
inline constexpr int kNoPrivateValue = 101;
// The shared point could not be produced or written out.
inline constexpr int kPointArithmeticFailure = 102;
}  // namespace ecdh_reason

// The largest field or order: P-521, 66 bytes.
inline constexpr size_t EC_MAX_BYTES = 66;

struct EcGroup;

// Curve-specific fast paths; a null member means the generic Montgomery code.
struct EcFastOps {
  void (*mul_base)(const EcGroup* g, EcJacobian* out, const EcScalar* k);
  void (*mul)(const EcGroup* g, EcJacobian* out, const EcJacobian* p, const EcScalar* k);
  void (*felem_inv)(const EcGroup* g, EcFelem* out, const EcFelem* a);
  // a^-1 modulo n, Montgomery form in and out.
  void (*scalar_inv_mont)(const EcGroup* g, EcScalar* out, const EcScalar* a);
  // a^-1 R modulo n for a public plain 0 < a < n (variable time: verification only); 0 for a = 0.
  int (*scalar_inv_vartime)(const EcGroup* g, EcScalar* out, const EcScalar* a);
  // g_k G + p_k P for public inputs (variable time); null: two constant-time multiplications.
  void (*mul_public)(const EcGroup* g, EcJacobian* out, const EcScalar* g_k, const EcJacobian* p,
                     const EcScalar* p_k);
};

struct EcGroup {
  const EcFastOps* fast;  // nullptr: generic code only
  int curve_name;         // NID_...
  const char* name;       // "P-256", "P-384", "P-521"
  MontCtx* field;
  MontCtx* order;
  EcMontMethod method;
  EcMontGroup mont;           // the view the Montgomery routines read
  EcFelem b;                  // curve coefficient b, Montgomery form
  EcJacobian generator;       // Montgomery form, Z = 1
  EcFelem field_minus_order;  // p - n when n < p (for the x-coordinate comparison), else zero
  int order_less_than_field;
  size_t field_bytes;
  size_t order_bytes;
  unsigned order_bits;
  EcAffine comb[31];      // fixed-base comb table of the generator
  EcJacobian odd_gen[8];  // (2i + 1) G, for variable-time multiplications
};

// The built-in groups, built once on first use. Never freed.
const EcGroup* ec_group_p256();
const EcGroup* ec_group_p384();
const EcGroup* ec_group_p521();
// P-224 and secp256k1 (generic method only).
const EcGroup* ec_group_p224();
const EcGroup* ec_group_secp256k1();
// nullptr (and UNKNOWN_GROUP recorded) for any other identifier.
const EcGroup* ec_group_by_nid(int nid);

// The group lookups and queries callers use, named as the curve framework names them.
// 415, 713, 714, 715, 716 give the built-in groups; any other id: nullptr and UNKNOWN_GROUP.
const EcGroup* ec_group_by_curve_id(int id);
// "P-224", "P-256", "P-384", "P-521" for their ids; nullptr for any other (secp256k1 included).
const char* ec_curve_short_name(int id);
int ec_group_get_curve_nid(const EcGroup* group);
// n as a read-only big number, and the generator.
const BigNum* ec_group_order(const EcGroup* group);
const EcJacobian* ec_group_generator(const EcGroup* group);
unsigned ec_group_field_bits(const EcGroup* group);
unsigned ec_group_order_bits(const EcGroup* group);
// p, a and b as big numbers (each output optional).
int ec_group_curve_params(const EcGroup* group, BigNum* p, BigNum* a, BigNum* b);
// 0 when the two groups are the same curve, 1 otherwise (the third argument is ignored).
int ec_group_compare(const EcGroup* a, const EcGroup* b, const void* unused);
// The built-in groups are shared: a copy is the same record and a release does nothing.
const EcGroup* ec_group_copy_ref(const EcGroup* group);
void ec_group_release(const EcGroup* group);

// ---- Points -------------------------------------------------------------------------------------

// Point encodings of SEC 1: the first byte names the form.
enum class EcPointForm : uint8_t { kCompressed = 2, kUncompressed = 4, kHybrid = 6 };

// Decodes forms 00 (the point at infinity), 02/03, 04 and 06/07 with exact lengths; coordinates
// must be below p and the point on the curve. Reasons: empty input BUFFER_TOO_SMALL; a bad
// first octet, length or hybrid parity, or a compressed x >= p, INVALID_ENCODING; an
// uncompressed coordinate >= p DECODE_ERROR; POINT_IS_NOT_ON_CURVE; a non-square
// INVALID_COMPRESSED_POINT and y = 0 asked to be odd INVALID_COMPRESSION_BIT (decompression
// clears the thread's error queue first, so either is the only entry). A failed form 04/06
// leaves the generator in `out`; other failures leave `out` as it was.
int ec_point_from_octets(const EcGroup* group, EcJacobian* out, const uint8_t* in, size_t len);
// L + 1 for the compressed form, 2L + 1 for the others; 0 and INVALID_FORM for any other value.
size_t ec_point_encoded_len(const EcGroup* group, EcPointForm form);
// Encodes a point; returns the length written, or 0. With `out` null, returns the length an
// encoding takes. The point at infinity is the single octet 0x00 whatever the form.
size_t ec_point_to_octets(const EcGroup* group, const EcJacobian* point, EcPointForm form,
                          uint8_t* out, size_t out_cap);
bool ec_point_is_at_infinity(const EcGroup* group, const EcJacobian* point);
// Y^2 = X^3 + a X Z^4 + b Z^6, constant time; the point at infinity counts as on the curve.
bool ec_point_is_on_curve(const EcGroup* group, const EcJacobian* point);
// Affine coordinates as big-endian bytes of field_bytes each; 0 at infinity.
int ec_point_get_affine(const EcGroup* group, const EcJacobian* point, uint8_t* x, uint8_t* y);

// ---- Scalars and multiplication ---------------------------------------------------------------

// Reads a big-endian scalar of at most order_bytes bytes (after leading zero bytes); it must be
// below n.
int ec_scalar_from_bytes(const EcGroup* group, EcScalar* out, const uint8_t* in, size_t len);
void ec_scalar_to_bytes(const EcGroup* group, uint8_t* out, const EcScalar* in);

// out = k * G, constant time in k.
void ec_point_mul_base(const EcGroup* group, EcJacobian* out, const EcScalar* k);
// out = k * p, constant time in k and p.
void ec_point_mul(const EcGroup* group, EcJacobian* out, const EcJacobian* p, const EcScalar* k);
// out = g_scalar * G + p_scalar * p for public inputs (variable time).
void ec_point_mul_public(const EcGroup* group, EcJacobian* out, const EcScalar* g_scalar,
                         const EcJacobian* p, const EcScalar* p_scalar);
// out = k * G, then tested on the curve: a null k is the missing-argument reason 67, an off-curve
// result (a fault in the multiplication) the internal reason 68. Key generation, the private-key
// setters and readers, the key check and ECDSA signing derive their points through it (ECDH
// tests its shared point the same way).
int ec_mul_gen_on_curve(const EcGroup* group, EcJacobian* out, const EcScalar* k);
// Test only: while set, ec_point_mul_base and ec_point_mul return a point moved off the curve,
// standing in for a fault in the arithmetic.
void ec_mul_corrupt_for_test(bool corrupt) noexcept;

// ---- The point object -------------------------------------------------------------------------

struct BigNum;

// A point of one group, for callers that hold points apart from keys. A new point is the point at
// infinity; its group never changes.
struct EcPoint {
  const EcGroup* group;
  EcJacobian raw;
};

// nullptr (and the missing-argument reason 67) for a null group. Released with ec_point_free.
EcPoint* ec_point_new(const EcGroup* group);
void ec_point_free(EcPoint* point);
// 1 at infinity; 0 otherwise, or with INCOMPATIBLE_OBJECTS when the point is of another group.
int ec_point_is_infinity(const EcGroup* group, const EcPoint* point);
// 0 equal, 1 different, -1 with INCOMPATIBLE_OBJECTS when either point is of another group.
int ec_point_compare(const EcGroup* group, const EcPoint* a, const EcPoint* b);
// Constant-time equality of two points in Jacobian form (both infinite counts as equal).
int ec_point_equal_jacobian(const EcGroup* group, const EcJacobian* a, const EcJacobian* b);
// Affine coordinates as big numbers (either may be null). INCOMPATIBLE_OBJECTS for a point of
// another group, POINT_AT_INFINITY at infinity.
int ec_point_get_affine_bn(const EcGroup* group, const EcPoint* point, BigNum* x, BigNum* y);
// Sets (x, y) when 0 <= x, y < p (else COORDINATES_OUT_OF_RANGE) and the point is on the curve
// (else POINT_IS_NOT_ON_CURVE). A failed set leaves the safe point: the generator.
int ec_point_set_affine_bn(const EcGroup* group, EcPoint* point, const BigNum* x, const BigNum* y);
// The generator: what a failed set leaves, so that no point is ever left off the curve.
void ec_set_safe_point(const EcGroup* group, EcJacobian* out);
// The encoder and decoder over point objects: a point of another group is INCOMPATIBLE_OBJECTS.
size_t ec_point_to_octets(const EcGroup* group, const EcPoint* point, EcPointForm form,
                          uint8_t* out, size_t out_cap);
int ec_point_from_octets(const EcGroup* group, EcPoint* point, const uint8_t* in, size_t len);
// Appends the point's octets (no tag) to a builder; the length is asked first and must match.
int ec_point_marshal(CBB* out, const EcGroup* group, const EcPoint* point, EcPointForm form);
// Appends the curve's OBJECT IDENTIFIER (UNKNOWN_GROUP for a curve without one).
int ec_group_marshal_curve_oid(CBB* out, const EcGroup* group);

// ---- Keys ---------------------------------------------------------------------------------------

struct EcKey;
// Hooks of a key whose operations live elsewhere. `sign` replaces ECDSA signing of a digest when
// set; flag EC_KEY_METHOD_OPAQUE marks a key whose secret the library cannot see (it cannot be
// validated as a peer key).
inline constexpr int EC_KEY_METHOD_OPAQUE = 1;
struct EcdsaSignature;
struct EcKeyMethod {
  int (*init)(EcKey* key);
  void (*finish)(EcKey* key);
  int (*sign_der)(const uint8_t* digest, size_t digest_len, uint8_t* sig, size_t* sig_len,
                  const EcKey* key);
  int (*sign)(const uint8_t* digest, size_t digest_len, EcdsaSignature* sig, const EcKey* key);
  int flags;
};
// The default record: no hooks, flags 0.
const EcKeyMethod* ec_key_method_default();

// ECPrivateKey encoding flags (enc_flags).
inline constexpr int EC_PKEY_NO_PARAMETERS = 1;  // leave the [0] curve parameters out
inline constexpr int EC_PKEY_NO_PUBKEY = 2;      // leave the [1] public key out

struct EcKey {
  const EcGroup* group = nullptr;
  bool has_private = false;
  bool has_public = false;
  EcScalar priv{};
  EcJacobian pub{};
  // How the key was read, so that writing it again keeps its shape: the flags above (a key read
  // without [1] gets EC_PKEY_NO_PUBKEY), the form of the public point in [1] (2, 4 or 6), and
  // whether the curve came as explicit parameters.
  int enc_flags = 0;
  int point_form = 4;
  int from_explicit_params = 0;
  const EcKeyMethod* key_method = nullptr;  // nullptr: the default record
};

// Reference-counted keys: ec_key_new gives a key with one reference (the default method; its
// init hook, when set, may refuse); ec_key_up_ref adds one; ec_key_free drops one and, at the
// last, runs the finish hook and wipes and frees the key. Only keys from ec_key_new may be passed
// to ec_key_up_ref and ec_key_free.
EcKey* ec_key_new();
int ec_key_up_ref(EcKey* key);
void ec_key_free(EcKey* key);
// Sets the group once: a key that has one accepts only the same curve again (else
// GROUP_MISMATCH).
int ec_key_set_group(EcKey* key, const EcGroup* group);
// Sets the private scalar from a big number, 1 <= d < n (else INVALID_PRIVATE_KEY); the key's
// group must be set (else MISSING_PARAMETERS). The public point is neither derived nor tested.
int ec_key_set_private_key(EcKey* key, const BigNum* d);
// Sets a copy of `point` as the public point (MISSING_PARAMETERS without a group,
// POINT_AT_INFINITY, GROUP_MISMATCH for a point of another group). A null point removes the
// public point and returns 0.
int ec_key_set_public_key(EcKey* key, const EcPoint* point);
// The peer-key check: ec_key_check, then (for a point in affine form) both coordinates below p
// (COORDINATES_OUT_OF_RANGE). An opaque key fails with PUBLIC_KEY_VALIDATION_FAILED.
int ec_key_validate(const EcKey* key);
int ec_key_get_point_form(const EcKey* key);
int ec_key_get_enc_flags(const EcKey* key);
int ec_key_is_opaque(const EcKey* key);

// Replaces the key with one on `group` holding the private scalar (1 <= d < n, big-endian, at
// most order_bytes bytes) and the public point derived from it, as the private-key reader does.
int ec_key_set_private_key(EcKey* key, const EcGroup* group, const uint8_t* d, size_t len);
// Sets the public point from its octets (private part cleared).
int ec_key_set_public_octets(EcKey* key, const EcGroup* group, const uint8_t* in, size_t len);
// Draws d uniformly from [1, n) and derives the public point.
int ec_key_generate(EcKey* key, const EcGroup* group);
// Checks the public point is finite and on the curve, and d * G = Q when d is present.
int ec_key_check(const EcKey* key);
// Writes the private scalar as order_bytes big-endian bytes.
int ec_key_private_to_bytes(const EcKey* key, uint8_t* out, size_t out_cap, size_t* out_len);
// The public point's encoding in a new buffer (*out, released with mem_free); its length, or 0
// (nothing pushed) when the key has no group or no public point.
size_t ec_key_public_to_octets(const EcKey* key, EcPointForm form, uint8_t** out);
// Wipes the key.
void ec_key_clear(EcKey* key);

// ECDH: the x coordinate of d * peer as field_bytes big-endian bytes. The peer point is checked
// first. A buffer shorter than field_bytes is refused (BUFFER_TOO_SMALL), never filled with a
// truncated secret.
int ecdh_compute_shared(const EcKey* key, const EcJacobian* peer, uint8_t* out, size_t out_cap,
                        size_t* out_len);
// The same as (out, in/out length, peer point, key): *out_len holds the capacity on entry.
int ecdh_shared_x_bytes(uint8_t* out, size_t* out_len, const EcPoint* peer, const EcKey* key);

// ---- ECDSA --------------------------------------------------------------------------------------

// r and s as big-endian bytes, order_bytes each.
struct EcdsaSignature {
  uint8_t r[EC_MAX_BYTES];
  uint8_t s[EC_MAX_BYTES];
  size_t len;  // order_bytes of the group
};

// Largest DER signature for a group: 72 (P-256), 104 (P-384), 141 (P-521).
size_t ecdsa_max_der_size(const EcGroup* group);
// The same for a key's group; 0 for a key without a group.
size_t ecdsa_max_der_len(const EcKey* key);
// The digest as a scalar (FIPS 186 truncation to the order's bits, one reduction); any length.
void ec_digest_to_scalar(const EcGroup* group, EcScalar* out, const uint8_t* digest, size_t len);

// One signing attempt with the caller's nonce k (1 <= k < n). Sets *retry and fails when r or s
// came out zero; the caller must then draw another k. Never reuse a k for a different digest.
int ecdsa_sign_with_nonce(const EcKey* key, const uint8_t* digest, size_t digest_len,
                          const EcScalar* k, EcdsaSignature* sig, int* retry);
// Hedged signing: k from the generator with SHA-512(d || digest) mixed in.
int ecdsa_sign_digest(const EcKey* key, const uint8_t* digest, size_t digest_len,
                      EcdsaSignature* sig);
// Deterministic signing (RFC 6979) with HMAC over `md`, the hash that produced the digest.
int ecdsa_sign_deterministic(const EcKey* key, const DigestMethod* md, const uint8_t* digest,
                             size_t digest_len, EcdsaSignature* sig);
// The RFC 6979 nonce for attempt `attempt` (0 first; a retry takes the next candidate).
int ecdsa_rfc6979_nonce(const EcGroup* group, const DigestMethod* md, const EcScalar* d,
                        const uint8_t* digest, size_t digest_len, unsigned attempt, EcScalar* k);
// 1 when the signature is valid for the digest and public key, else 0 (BAD_SIGNATURE).
int ecdsa_verify_digest(const EcKey* key, const uint8_t* digest, size_t digest_len,
                        const EcdsaSignature* sig);

// Strict DER: SEQUENCE { INTEGER r, INTEGER s }, minimal, positive, nothing after it. Values
// wider than the order are refused.
int ecdsa_sig_to_der(const EcGroup* group, const EcdsaSignature* sig, uint8_t* out, size_t out_cap,
                     size_t* out_len);
int ecdsa_sig_from_der(const EcGroup* group, const uint8_t* der, size_t der_len,
                       EcdsaSignature* sig);
// Fixed-width r || s (2 * order_bytes).
int ecdsa_sig_from_p1363(const EcGroup* group, const uint8_t* in, size_t len, EcdsaSignature* sig);

// ---- The big-number signature object ----------------------------------------------------------

// r and s as owned big numbers. Signatures made here hold values in [1, n); parsed ones hold
// whatever non-negative integers the DER carried (verification checks the range).
struct EcdsaSig {
  BigNum* r;
  BigNum* s;
};

// Two new zero numbers, or nullptr. Released with ecdsa_sig_free.
EcdsaSig* ecdsa_sig_new();
void ecdsa_sig_free(EcdsaSig* sig);
const BigNum* ecdsa_sig_get0_r(const EcdsaSig* sig);
const BigNum* ecdsa_sig_get0_s(const EcdsaSig* sig);
// Either output may be null.
void ecdsa_sig_get0(const EcdsaSig* sig, const BigNum** r, const BigNum** s);
// Takes ownership of r and s (the old values are freed); 0 with nothing changed when either is
// null.
int ecdsa_sig_set_rs(EcdsaSig* sig, BigNum* r, BigNum* s);
// One DER signature from the reader (left after it): SEQUENCE { INTEGER r, INTEGER s }, minimal
// and non-negative, nothing else inside. Any failure: BAD_SIGNATURE (after the big-number
// reader's own reason) and nullptr.
EcdsaSig* ecdsa_sig_parse(CBS* in);
// The whole input must be one signature (trailing bytes: BAD_SIGNATURE).
EcdsaSig* ecdsa_sig_from_der(const uint8_t* der, size_t der_len);
// Appends the DER form; ENCODE_ERROR (for example for a negative value).
int ecdsa_sig_marshal(CBB* out, const EcdsaSig* sig);
// The DER form in a new buffer (*out, released with mem_free); ENCODE_ERROR on failure.
int ecdsa_sig_to_der(uint8_t** out, size_t* out_len, const EcdsaSig* sig);
// Hedged signing as ecdsa_sign_digest above, the result as a signature object (nullptr on
// failure).
EcdsaSig* ecdsa_sign_digest(const uint8_t* digest, size_t digest_len, const EcKey* key);
// 1 when valid. MISSING_PARAMETERS without a key, group, public point or signature; r or s of
// 0, at or above n, or negative: BAD_SIGNATURE (INVALID_SCALAR of the curve code first for the
// last two); otherwise as ecdsa_verify_digest above.
int ecdsa_verify_digest(const uint8_t* digest, size_t digest_len, const EcdsaSig* sig,
                        const EcKey* key);

// ---- Key encodings (id-ecPublicKey)
// ---------------------------------------------------------------

// Explicit prime-field curve parameters (SEC 1 ECParameters): views into the input.
struct ExplicitPrimeCurve {
  CBS prime, a, b, base_x, base_y, order;
};
// Reads ECParameters: version 1, the prime field, the curve's a and b (seed skipped), an
// uncompressed base point, the order and an optional cofactor, which must be 01. DECODE_ERROR
// for a malformed structure (a non-minimal INTEGER included), UNKNOWN_GROUP for another
// cofactor, INVALID_FORM for a base point not in form 04.
int ec_parse_explicit_prime_curve(CBS* in, ExplicitPrimeCurve* out);
// Curve parameters: a named curve (kind 1) or explicit parameters equal to a built-in curve
// (kind 2), tried in the order P-224, P-256, P-384, P-521, secp256k1. nullptr and UNKNOWN_GROUP
// for any other curve; the result is always one of the built-in groups.
const EcGroup* ec_key_parse_parameters(CBS* in, int* kind);
// One ECPrivateKey from `in` (later bytes left there). The curve comes from [0] or, when absent,
// from `group` (neither: MISSING_PARAMETERS; both and different: GROUP_MISMATCH). The key keeps
// the form of its [1] point, and EC_PKEY_NO_PUBKEY when [1] was absent (the public point is
// then derived). A stated public key must be the private key's own.
int ec_key_parse_private_key(EcKey* key, CBS* in, const EcGroup* group);
// Appends the ECPrivateKey under `flags` (EC_PKEY_NO_PARAMETERS, EC_PKEY_NO_PUBKEY); the public
// point in the key's point_form.
int ec_key_marshal_private_key(CBB* out, const EcKey* key, int flags);

// The DER contents of a curve's object identifier.
int ec_curve_oid(int nid, const uint8_t** oid, size_t* len);
const EcGroup* ec_group_from_oid(const uint8_t* oid, size_t len);
int ec_pub_decode_spki(EcKey* key, const uint8_t* der, size_t len);
int ec_pub_encode_spki(const EcKey* key, uint8_t* out, size_t out_cap, size_t* out_len);

// RFC 5915 ECPrivateKey: ec_key_parse_private_key over the whole input.
int ec_private_key_decode(EcKey* key, const uint8_t* der, size_t len, const EcGroup* group);
// Writes version 1, the private scalar (order_bytes), then [0] named curve and [1] public key
// unless the key's enc_flags leave them out.
int ec_private_key_encode(const EcKey* key, uint8_t* out, size_t out_cap, size_t* out_len);
// PKCS#8 PrivateKeyInfo around an ECPrivateKey. Reading: version 0 or 1, id-ecPublicKey with
// named or explicit parameters, the key, then only the optional [0] attributes (a [1] public key
// field is refused). Writing: version 0 and the named curve; the inner structure leaves [0] out.
int ec_pkcs8_decode(EcKey* key, const uint8_t* der, size_t len);
int ec_pkcs8_encode(const EcKey* key, uint8_t* out, size_t out_cap, size_t* out_len);

}  // namespace crypto
