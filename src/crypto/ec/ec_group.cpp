// The built-in NIST groups, point encodings and scalar multiplication on the generic
// Montgomery-field method.
#include <atomic>
#include <cstring>
#include <mutex>

#include "crypto/bn/bn_codec.h"
#include "crypto/bn/bn_error.h"
#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"
#include "crypto/bn/number_theory.h"
#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"
#include "crypto/ec/ec.h"
#include "crypto/ec/internal/ec_internal.h"
#include "crypto/ec/internal/ec_nistp.h"

namespace crypto {

namespace {

// The constants are hex text with a 0x prefix, parsed into big numbers when the group is built.
struct CurveConstants {
  int nid;
  const char* name;
  const char *p, *b, *gx, *gy, *n;
  const char* a;  // nullptr: a = -3
};

// a = -3 except for secp256k1 (a = 0).
const CurveConstants kP256 = {NID_X9_62_prime256v1,
                              "P-256",
                              "0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
                              "0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
                              "0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
                              "0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
                              "0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"};
const CurveConstants kP384 = {
    NID_secp384r1,
    "P-384",
    "0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000"
    "ffffffff",
    "0xb3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8ed"
    "d3ec2aef",
    "0xaa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e38"
    "72760ab7",
    "0x3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c"
    "90ea0e5f",
    "0xffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196a"
    "ccc52973"};
const CurveConstants kP521 = {
    NID_secp521r1,
    "P-521",
    "0x1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "fffffffffffffffffffffffffffffffffffffffffff",
    "0x51953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0"
    "bd3bb1bf073573df883d2c34f1ef451fd46b503f00",
    "0xc6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc1"
    "27a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66",
    "0x11839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b"
    "9013fad0761353c7086a272c24088be94769fd16650",
    "0x1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0"
    "148f709a5d03bb5c9b8899c47aebb6fb71e91386409"};

const CurveConstants kP224 = {NID_secp224r1,
                              "P-224",
                              "0xffffffffffffffffffffffffffffffff000000000000000000000001",
                              "0xb4050a850c04b3abf54132565044b0b7d7bfd8ba270b39432355ffb4",
                              "0xb70e0cbd6bb4bf7f321390b94a03c1d356c21122343280d6115c1d21",
                              "0xbd376388b5f723fb4c22dfe6cd4375a05a07476444d5819985007e34",
                              "0xffffffffffffffffffffffffffff16a2e0b8f03e13dd29455c5c2a3d"};
const CurveConstants kSecp256k1 = {
    NID_secp256k1,
    "secp256k1",
    "0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f",
    "0x7",
    "0x79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
    "0x483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8",
    "0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
    "0x0"};

// fw gives the number of machine words in the field modulus, which is the width used for every
// field element of the group.
size_t fw(const EcGroup* g) { return static_cast<size_t>(g->field->N.width); }

// Reads hex constant text into Montgomery form.
void felem_from_hex(const EcGroup* g, EcFelem* out, const char* hex) {
  BigNum* bn = nullptr;
  CRYPTO_CHECK(bn_asc2bn(&bn, hex));
  std::memset(out, 0, sizeof(*out));
  CRYPTO_CHECK(bn_copy_words(out->words, fw(g), bn));
  bignum_free(bn);
  // Multiplying by RR (R² mod p) through Montgomery multiplication gives x·R² / R = x·R, which is
  // the Montgomery form of x.
  bn_mod_mul_mont_small(out->words, out->words, g->field->RR.d, fw(g), g->field);
}

// Montgomery's simultaneous inversion: one constant-time inversion for the whole batch. Any
// point at infinity among the inputs makes the prefix product zero and fails the batch.
int affine_batch(const EcMontGroup* mg, EcAffine* out, const EcJacobian* in, size_t count) {
  if (count == 0) return 1;
  // Z values are combined as prefix products: for count = 3 the outputs hold Z0, Z0·Z1 and
  // Z0·Z1·Z2 before the single inversion.
  size_t w = static_cast<size_t>(mg->field->N.width);
  // Prefix products in the outputs' X fields.
  out[0].X = in[0].Z;
  for (size_t i = 1; i < count; i++) ec_mont_felem_mul(mg, &out[i].X, &out[i - 1].X, &in[i].Z);
  if (!ec_felem_non_zero_mask(mg, &out[count - 1].X)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kPointAtInfinity);
    return 0;
  }
  EcFelem inv, zinv, zinv2;
  std::memset(&inv, 0, sizeof(inv));
  bn_mod_inverse_prime_small(inv.words, out[count - 1].X.words, w, mg->field);
  // Going backwards, inv holds the inverse of the prefix through j. Multiplying it by the prefix
  // through j - 1 gives 1/Zj, and multiplying it by Zj gives the inverse of the prefix through j -
  // 1 for the next step.
  for (size_t j = count; j-- > 0;) {
    if (j == 0) {
      zinv = inv;
    } else {
      ec_mont_felem_mul(mg, &zinv, &inv, &out[j - 1].X);
      ec_mont_felem_mul(mg, &inv, &inv, &in[j].Z);
    }
    ec_mont_felem_sqr(mg, &zinv2, &zinv);
    // Affine x = X/Z² and y = Y/Z³. Each output's X slot is overwritten only after the loop has
    // read the prefix stored there.
    ec_mont_felem_mul(mg, &out[j].X, &in[j].X, &zinv2);
    ec_mont_felem_mul(mg, &zinv2, &zinv2, &zinv);
    ec_mont_felem_mul(mg, &out[j].Y, &in[j].Y, &zinv2);
  }
  internal::bn_cleanse(&inv, sizeof(inv));
  internal::bn_cleanse(&zinv, sizeof(zinv));
  internal::bn_cleanse(&zinv2, sizeof(zinv2));
  return 1;
}

// table[i] = (2i + 1) p for i = 0 .. 7.
void odd_multiples(const EcMontGroup* m, EcJacobian table[8], const EcJacobian* p) {
  EcJacobian twice;
  ec_point_double_jacobian(m, &twice, p);
  table[0] = *p;
  // Adding 2p to the previous entry gives the odd multiples: 3p, 5p and so on up to 15p in
  // table[7].
  for (int i = 1; i < 8; i++) ec_point_add_jacobian(m, &table[i], &table[i - 1], &twice);
}

EcGroup* build_group(const CurveConstants& c, const EcFastOps* fast) {
  // The group is allocated once and never freed. The callers keep it in a function-local static,
  // which is initialized once even under concurrent first calls.
  auto* g = new EcGroup{};
  g->fast = fast;
  g->curve_name = c.nid;
  g->name = c.name;
  BnCtx* ctx = bn_ctx_new();
  BigNum *p = nullptr, *n = nullptr;
  CRYPTO_CHECK(ctx != nullptr && bn_asc2bn(&p, c.p) && bn_asc2bn(&n, c.n));
  g->field = mont_ctx_new_for_modulus(p, ctx);
  g->order = mont_ctx_new_for_modulus(n, ctx);
  CRYPTO_CHECK(g->field != nullptr && g->order != nullptr);
  g->method.jacobian_to_affine_batch = affine_batch;
  g->mont.meth = &g->method;
  g->mont.field = g->field;
  g->mont.order = g->order;
  g->mont.a_is_minus3 = c.a == nullptr;
  const int width = g->field->N.width;
  // The dedicated multipliers are chosen by word count: 6 words for a 384-bit field and 9 for a
  // 521-bit one. Other widths leave field_mul null.
  g->mont.field_mul = width == 6 ? ec_mont_mul_6 : width == 9 ? ec_mont_mul_9 : nullptr;
  if (c.a == nullptr) {
    EcFelem three;
    // Whether a is -3 is marked by a null `a` in the constants. Building -3 as the negation of 3
    // keeps it in Montgomery form.
    felem_from_hex(g, &three, "3");
    ec_felem_neg(&g->mont, &g->mont.a, &three);
  } else {
    felem_from_hex(g, &g->mont.a, c.a);
  }
  felem_from_hex(g, &g->b, c.b);
  felem_from_hex(g, &g->generator.X, c.gx);
  felem_from_hex(g, &g->generator.Y, c.gy);
  felem_from_hex(g, &g->generator.Z, "1");
  g->field_bytes = BN_num_bytes(p);
  g->order_bytes = BN_num_bytes(n);
  g->order_bits = BN_num_bits(n);
  // p - n, for x-coordinate comparisons in verification (only P-256 and P-384 have n < p with
  // room for r + n below p; the check is done per value).
  g->order_less_than_field = BN_ucmp(n, p) < 0;
  std::memset(&g->field_minus_order, 0, sizeof(g->field_minus_order));
  if (g->order_less_than_field) {
    EcFelem nw{};
    CRYPTO_CHECK(bn_copy_words(nw.words, fw(g), n));
    // field_minus_order is filled only when n < p. Otherwise it stays zero from the memset.
    bn_sub_words(g->field_minus_order.words, p->d, nw.words, fw(g));
  }
  // The comb table for the generator and its odd multiples are precomputed here. mul_base and the
  // public interleaved multiplication read them later.
  CRYPTO_CHECK(ec_mont_init_precomp(&g->mont, g->comb, &g->generator));
  odd_multiples(&g->mont, g->odd_gen, &g->generator);
  bignum_free(p);
  bignum_free(n);
  bn_ctx_free(ctx);
  return g;
}

}  // namespace

const EcGroup* ec_group_p256() {
  // The function-local static makes build_group run once per curve, on first use.
  static const EcGroup* g = build_group(kP256, p256_fast_ops());
  return g;
}
const EcGroup* ec_group_p384() {
  static const EcGroup* g = build_group(kP384, p384_fast_ops());
  return g;
}
const EcGroup* ec_group_p521() {
  static const EcGroup* g = build_group(kP521, p521_fast_ops());
  return g;
}

const EcGroup* ec_group_p224() {
  // P-224 and secp256k1 get no fast operations, so every operation uses the generic Montgomery
  // path.
  static const EcGroup* g = build_group(kP224, nullptr);
  return g;
}
const EcGroup* ec_group_secp256k1() {
  static const EcGroup* g = build_group(kSecp256k1, nullptr);
  return g;
}

const EcGroup* ec_group_by_nid(int nid) {
  switch (nid) {
    case NID_secp224r1:
      return ec_group_p224();
    case NID_secp256k1:
      return ec_group_secp256k1();
    case NID_X9_62_prime256v1:
      return ec_group_p256();
    case NID_secp384r1:
      return ec_group_p384();
    case NID_secp521r1:
      return ec_group_p521();
    default:
      CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kUnknownGroup);
      return nullptr;
  }
}

namespace ec_internal {

void wnaf(int8_t* out, const EcScalar* k, size_t words, size_t bits, int width) {
  // The modified width-w NAF (w = width - 1): a window of w + 1 bits slides up the scalar; an odd
  // window whose top bit is set becomes a negative digit, except near the top, where the digit
  // stays positive so that the representation never grows past position `bits`.
  const int w = width - 1;
  // The digits stay within ±(2^w - 1), which fits int8_t for w up to 7.
  CRYPTO_CHECK(w > 0 && w <= 7 && bits != 0);
  const int bit = 1 << w;
  const int next_bit = bit << 1;
  const int mask = next_bit - 1;
  auto scalar_bit = [&](size_t i) -> int {
    // Bits above the scalar's words read as zero, so the window can slide past the top.
    if (i / 64 >= words) return 0;
    return static_cast<int>((k->words[i / 64] >> (i % 64)) & 1);
  };
  int window = static_cast<int>(k->words[0] & static_cast<BN_ULONG>(mask));
  for (size_t j = 0; j <= bits; j++) {
    int digit = 0;
    if (window & 1) {
      if (window & bit) {
        digit = window - next_bit;
        // Near the top, window & (mask >> 1) keeps the positive low bits. For the window 19 that
        // gives 3 instead of -13, so no carry runs past position `bits`.
        if (j + static_cast<size_t>(w) + 1 >= bits) digit = window & (mask >> 1);
      } else {
        digit = window;
      }
      window -= digit;
    }
    out[j] = static_cast<int8_t>(digit);
    window >>= 1;
    window += bit * scalar_bit(j + static_cast<size_t>(w) + 1);
  }
  // After position `bits` every bit must have been consumed. A leftover window would mean the
  // digits do not sum to k.
  CRYPTO_CHECK(window == 0);
}

void felem_one(const EcGroup* g, EcFelem* out) {
  std::memset(out, 0, sizeof(*out));
  out->words[0] = 1;
  // This is the Montgomery form of 1: multiplying 1 by R² and reducing gives R.
  bn_mod_mul_mont_small(out->words, out->words, g->field->RR.d, fw(g), g->field);
}

void felem_inv(const EcGroup* g, EcFelem* out, const EcFelem* a) {
  if (g->fast != nullptr && g->fast->felem_inv != nullptr) {
    g->fast->felem_inv(g, out, a);
    return;
  }
  // a^(p - 2) with fixed 4-bit windows over the public exponent, through the group's field
  // multiplication.
  const size_t w = fw(g);
  BN_ULONG e[EC_MAX_WORDS];
  std::memcpy(e, g->field->N.d, w * sizeof(BN_ULONG));
  // p - 2 with the borrow carried up (P-224's low word is 1).
  BN_ULONG borrow = 2;
  for (size_t i = 0; i < w; i++) {
    const BN_ULONG before = e[i];
    e[i] = before - borrow;
    borrow = before < borrow ? 1 : 0;
  }
  EcFelem table[16];
  // The table holds a^0 through a^15. Each nibble of the exponent selects one entry.
  felem_one(g, &table[0]);
  table[1] = *a;
  for (int i = 2; i < 16; i++) ec_mont_felem_mul(&g->mont, &table[i], &table[i - 1], a);
  EcFelem acc = table[0];
  // The loop walks 16 nibbles per 64-bit word, from the top. Each step does four squarings and
  // then multiplies by a^nibble, so the leading zero nibbles just square 1.
  for (int nib = static_cast<int>(w) * 16 - 1; nib >= 0; nib--) {
    for (int k = 0; k < 4; k++) ec_mont_felem_sqr(&g->mont, &acc, &acc);
    // The exponent is p - 2, which is public, so indexing the table by its nibbles gives nothing
    // secret away.
    const unsigned idx = (e[nib / 16] >> (4 * (nib % 16))) & 15;  // public
    ec_mont_felem_mul(&g->mont, &acc, &acc, &table[idx]);
  }
  *out = acc;
  internal::bn_cleanse(table, sizeof(table));
  internal::bn_cleanse(&acc, sizeof(acc));
}

bool felem_equal(const EcGroup* g, const EcFelem* a, const EcFelem* b) {
  EcFelem d;
  ec_felem_sub(&g->mont, &d, a, b);
  // a equals b exactly when a - b reduces to zero in the field.
  return ec_felem_non_zero_mask(&g->mont, &d) == 0;
}

void to_affine(const EcGroup* g, EcFelem* x, EcFelem* y, const EcJacobian* p) {
  EcFelem zinv, zinv2;
  // x = X/Z², and y = Y/Z³ when y is asked for. The inverse goes through felem_inv, so a group's
  // fast inversion is used when it has one.
  felem_inv(g, &zinv, &p->Z);
  ec_mont_felem_sqr(&g->mont, &zinv2, &zinv);
  ec_mont_felem_mul(&g->mont, x, &p->X, &zinv2);
  if (y != nullptr) {
    ec_mont_felem_mul(&g->mont, &zinv2, &zinv2, &zinv);
    ec_mont_felem_mul(&g->mont, y, &p->Y, &zinv2);
  }
  internal::bn_cleanse(&zinv, sizeof(zinv));
  internal::bn_cleanse(&zinv2, sizeof(zinv2));
}

// rhs = x^3 - 3x + b.
void curve_rhs(const EcGroup* g, EcFelem* rhs, const EcFelem* x) {
  EcFelem t;
  // The right-hand side is computed as (x² + a)·x + b using the group's a, so secp256k1 gets a = 0
  // and the NIST curves get -3.
  ec_mont_felem_sqr(&g->mont, &t, x);
  ec_felem_add(&g->mont, &t, &t, &g->mont.a);
  ec_mont_felem_mul(&g->mont, &t, &t, x);
  ec_felem_add(&g->mont, rhs, &t, &g->b);
}

}  // namespace ec_internal

// ---- Points -------------------------------------------------------------------------------------

bool ec_point_is_at_infinity(const EcGroup* group, const EcJacobian* point) {
  // Whether a point is infinity is a public verdict (a failure of the operation).
  return internal::bn_declassify_bool(ec_felem_non_zero_mask(&group->mont, &point->Z) == 0);
}

bool ec_point_is_on_curve(const EcGroup* g, const EcJacobian* p) {
  // Y^2 = X^3 + a X Z^4 + b Z^6.
  const EcMontGroup* m = &g->mont;
  EcFelem lhs, rhs, z2, z4, z6, t;
  ec_mont_felem_sqr(m, &lhs, &p->Y);
  ec_mont_felem_sqr(m, &z2, &p->Z);
  ec_mont_felem_sqr(m, &z4, &z2);
  ec_mont_felem_mul(m, &z6, &z4, &z2);
  ec_mont_felem_sqr(m, &rhs, &p->X);
  // The group's a is used, so this test holds for a = -3 and for a = 0.
  ec_mont_felem_mul(m, &t, &m->a, &z4);
  ec_felem_add(m, &rhs, &rhs, &t);
  ec_mont_felem_mul(m, &rhs, &rhs, &p->X);
  ec_mont_felem_mul(m, &t, &g->b, &z6);
  ec_felem_add(m, &rhs, &rhs, &t);
  // The point at infinity counts as on the curve (callers that refuse it test it themselves).
  BN_ULONG not_infinity = ec_felem_non_zero_mask(m, &p->Z);
  ec_felem_sub(m, &t, &lhs, &rhs);
  // For a finite point, ok is nonzero when lhs - rhs is zero. The ~not_infinity term makes it
  // nonzero whenever Z = 0.
  BN_ULONG ok = ~ec_felem_non_zero_mask(m, &t) | ~not_infinity;
  return internal::bn_declassify_bool(ok != 0);
}

int ec_point_get_affine(const EcGroup* g, const EcJacobian* p, uint8_t* x, uint8_t* y) {
  // Infinity has no affine coordinates, so it is refused before the inversion.
  if (ec_point_is_at_infinity(g, p)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kPointAtInfinity);
    return 0;
  }
  EcFelem ax, ay;
  ec_internal::to_affine(g, &ax, y != nullptr ? &ay : nullptr, p);
  size_t len;
  // x or y may be null to skip that coordinate.
  if (x != nullptr) ec_mont_felem_to_bytes(&g->mont, x, &len, &ax);
  if (y != nullptr) ec_mont_felem_to_bytes(&g->mont, y, &len, &ay);
  return 1;
}

namespace {

// y with y^2 = x^3 + a x + b, through the big-number square root (any odd p). 1 found; 0 when
// the right-hand side is not a square; -1 when the big-number routines failed otherwise (for
// example out of memory).
int sqrt_by_big_numbers(const EcGroup* g, EcFelem* y, const EcFelem* x) {
  EcFelem rhs;
  ec_internal::curve_rhs(g, &rhs, x);
  uint8_t bytes[EC_MAX_BYTES];
  size_t len = 0;
  ec_mont_felem_to_bytes(&g->mont, bytes, &len, &rhs);
  BnCtx* ctx = bn_ctx_new();
  BigNum* a = bignum_new();
  BigNum* root = bignum_new();
  int result = -1;
  if (ctx != nullptr && a != nullptr && root != nullptr &&
      bn_from_be_bytes(bytes, len, a) != nullptr) {
    // Only the big-number library's NOT_A_SQUARE reason turns a failed root into 0. Any other
    // failure stays -1.
    if (bn_mod_sqrt(root, a, &g->field->N, ctx) == nullptr) {
      if (error_peek_last() == err_pack(ERR_LIB_BN, BN_R_NOT_A_SQUARE)) result = 0;
    } else if (bn_to_be_bytes_padded(bytes, len, root) &&
               ec_mont_felem_from_bytes(&g->mont, y, bytes, len)) {
      EcFelem check;
      ec_mont_felem_sqr(&g->mont, &check, y);
      // The root is squared again, and it is accepted only when the square equals rhs.
      result = ec_internal::felem_equal(g, &check, &rhs) ? 1 : 0;
    }
  }
  bignum_free(root);
  bignum_free(a);
  bn_ctx_free(ctx);
  return result;
}

// y for a compressed x (public data: variable time). Clears the thread's error queue first, so
// that a failure leaves exactly one reason behind: INVALID_COMPRESSED_POINT for a non-square,
// INVALID_COMPRESSION_BIT for y = 0 asked to be odd.
int decompress(const EcGroup* g, EcJacobian* out, const uint8_t* x_bytes, int want_odd) {
  error_queue_clear();
  EcJacobian p{};
  // x must fit in field_bytes and be a valid field element. Otherwise the point counts as an
  // invalid compressed point.
  if (!ec_mont_felem_from_bytes(&g->mont, &p.X, x_bytes, g->field_bytes)) {
    error_queue_clear();
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kInvalidCompressedPoint);
    return 0;
  }
  ec_internal::felem_one(g, &p.Z);
  bool found;
  // The low two bits of p choose the method. When p ≡ 3 mod 4, a square root is a single
  // exponentiation.
  if ((g->field->N.d[0] & 3) != 3) {
    // p = 1 mod 4 (P-224): Tonelli-Shanks on the public coordinate.
    const int root = sqrt_by_big_numbers(g, &p.Y, &p.X);
    if (root < 0) {
      CRYPTO_PUT_ERROR(ERR_LIB_EC, ERR_LIB_BN);  // a failure inside the big-number routines
      return 0;
    }
    found = root == 1;
  } else {
    // p = 3 mod 4: y = rhs^((p + 1) / 4).
    EcFelem rhs;
    ec_internal::curve_rhs(g, &rhs, &p.X);
    size_t w = fw(g);
    BN_ULONG e[EC_MAX_WORDS + 1] = {0};
    for (size_t i = 0; i < w; i++) {
      // p >> 2 equals (p - 3)/4 when p ≡ 3 mod 4, and adding 1 gives (p + 1)/4. For example, p =
      // 7: 7 >> 2 = 1, plus 1 = 2 = (7 + 1)/4. The shift pulls the low two bits of the next word
      // into the top of each word.
      e[i] = (g->field->N.d[i] >> 2) | (i + 1 < w ? g->field->N.d[i + 1] << 62 : 0);
    }
    for (size_t i = 0; i < w; i++) {
      if (++e[i] != 0) break;
    }
    ec_mont_felem_exp(&g->mont, &p.Y, &rhs, e, w);
    EcFelem check;
    ec_mont_felem_sqr(&g->mont, &check, &p.Y);
    // The candidate root is squared again. A mismatch means rhs has no square root, so x is not on
    // the curve.
    found = ec_internal::felem_equal(g, &check, &rhs);
  }
  if (!found) {
    error_queue_clear();
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kInvalidCompressedPoint);
    return 0;
  }
  uint8_t ybytes[EC_MAX_BYTES];
  size_t ylen;
  ec_mont_felem_to_bytes(&g->mont, ybytes, &ylen, &p.Y);
  // Since p is odd, p - y has the opposite parity to y, so negating y fixes the parity. The
  // exception is y = 0, which has no odd twin.
  if ((ybytes[ylen - 1] & 1) != want_odd) {
    if (ec_felem_non_zero_mask(&g->mont, &p.Y) == 0) {
      CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kInvalidCompressionBit);
      return 0;
    }
    ec_felem_neg(&g->mont, &p.Y, &p.Y);
  }
  if (!ec_point_is_on_curve(g, &p)) {
    *out = g->generator;
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kPointIsNotOnCurve);
    return 0;
  }
  *out = p;
  return 1;
}

// x >= p, compared on the big-endian bytes (public data).
bool below_field(const EcGroup* g, const uint8_t* x) {
  uint8_t pb[EC_MAX_BYTES];
  ec_internal::words_to_be_bytes(pb, g->field_bytes, g->field->N.d);
  // With equal lengths, comparing the big-endian bytes gives the numeric order. The result is true
  // when x < p.
  return std::memcmp(x, pb, g->field_bytes) < 0;
}

}  // namespace

int ec_point_from_octets(const EcGroup* g, EcJacobian* out, const uint8_t* in, size_t len) {
  if (len == 0) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kBufferTooSmall);
    return 0;
  }
  const size_t fb = g->field_bytes;
  const uint8_t form = in[0];
  if (form == 0) {
    if (len != 1) {
      CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kInvalidEncoding);
      return 0;
    }
    // The all-zero point has Z = 0, which is the point at infinity.
    std::memset(out, 0, sizeof(*out));
    return 1;
  }
  if (form == 2 || form == 3) {
    // Rejected before any arithmetic: the point is left as it was.
    if (len != 1 + fb || !below_field(g, in + 1)) {
      CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kInvalidEncoding);
      return 0;
    }
    return decompress(g, out, in + 1, form & 1);
  }
  if (form < 4 || form > 7) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kInvalidEncoding);
    return 0;
  }
  // Forms 4 and 6: every failure leaves the safe point (the generator).
  *out = g->generator;
  // A hybrid encoding (6 or 7) must carry, in its low bit, the parity of the last byte of y. Form
  // 5 and any wrong length are refused.
  if (form == 5 || len != 1 + 2 * fb || (form >= 6 && (in[len - 1] & 1) != (form & 1))) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kInvalidEncoding);
    return 0;
  }
  EcJacobian p{};
  // Each coordinate must be a valid field element of exactly field_bytes.
  if (!ec_mont_felem_from_bytes(&g->mont, &p.X, in + 1, fb) ||
      !ec_mont_felem_from_bytes(&g->mont, &p.Y, in + 1 + fb, fb)) {
    return 0;
  }
  ec_internal::felem_one(g, &p.Z);
  if (!ec_point_is_on_curve(g, &p)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kPointIsNotOnCurve);
    return 0;
  }
  *out = p;
  return 1;
}

size_t ec_point_encoded_len(const EcGroup* g, EcPointForm form) {
  switch (form) {
    case EcPointForm::kCompressed:
      // For P-256 (32-byte field) this is 33 octets compressed, and 65 uncompressed or hybrid.
      return 1 + g->field_bytes;
    case EcPointForm::kUncompressed:
    case EcPointForm::kHybrid:
      return 1 + 2 * g->field_bytes;
  }
  CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kInvalidForm);
  return 0;
}

size_t ec_point_to_octets(const EcGroup* g, const EcJacobian* point, EcPointForm form, uint8_t* out,
                          size_t out_cap) {
  if (ec_point_is_at_infinity(g, point)) {
    // One octet 0x00 whatever the form.
    if (out == nullptr) return 1;
    if (out_cap == 0) {
      CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kBufferTooSmall);
      return 0;
    }
    out[0] = 0;
    return 1;
  }
  const size_t need = ec_point_encoded_len(g, form);
  if (need == 0 || out == nullptr) return need;
  if (out_cap < need) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kBufferTooSmall);
    return 0;
  }
  const size_t fb = g->field_bytes;
  uint8_t y[EC_MAX_BYTES];
  if (!ec_point_get_affine(g, point, out + 1, y)) return 0;
  const uint8_t odd = y[fb - 1] & 1;
  // Compressed and hybrid encodings put y's parity in the low bit: 02 or 03, 06 or 07.
  // Uncompressed is always 04.
  out[0] = static_cast<uint8_t>(form) | (form == EcPointForm::kUncompressed ? 0 : odd);
  if (form != EcPointForm::kCompressed) std::memcpy(out + 1 + fb, y, fb);
  return need;
}

size_t ec_key_public_to_octets(const EcKey* key, EcPointForm form, uint8_t** out) {
  *out = nullptr;
  if (key->group == nullptr || !key->has_public) return 0;
  // The first call only measures the length. The second writes into a buffer of exactly that size,
  // and the buffer is returned through *out.
  const size_t len = ec_point_to_octets(key->group, &key->pub, form, nullptr, 0);
  if (len == 0) return 0;
  auto* buf = static_cast<uint8_t*>(mem_alloc(len));
  if (buf == nullptr) return 0;
  if (ec_point_to_octets(key->group, &key->pub, form, buf, len) != len) {
    mem_free(buf);
    return 0;
  }
  *out = buf;
  return len;
}

// ---- Scalars and multiplication ---------------------------------------------------------------

int ec_scalar_from_bytes(const EcGroup* g, EcScalar* out, const uint8_t* in, size_t len) {
  // Leading zero bytes carry no value (the length is public).
  while (len > g->order_bytes && in[0] == 0) {
    // Leading zeros are stripped only while the input is longer than order_bytes. For P-521
    // (66-byte order), a 67-byte input with a leading 00 is still read.
    in++;
    len--;
  }
  if (len > g->order_bytes) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kDecodeError);
    return 0;
  }
  const size_t w = static_cast<size_t>(g->order->N.width);
  std::memset(out, 0, sizeof(*out));
  bn_be_bytes_to_words(out->words, w, in, len);
  // The scalar must be below the order n. The comparison runs in constant time, and only its
  // verdict is declassified.
  if (!internal::bn_declassify_bool(bn_cmp_words_ct(out->words, w, g->order->N.d, w) < 0)) {
    CRYPTO_PUT_ERROR(ERR_LIB_EC, ec_reason::kDecodeError);
    return 0;
  }
  return 1;
}

void ec_scalar_to_bytes(const EcGroup* g, uint8_t* out, const EcScalar* in) {
  ec_internal::words_to_be_bytes(out, g->order_bytes, in->words);
}

namespace {

// This flag is read with relaxed ordering on every multiplication. Tests set it to make results
// fall off the curve.
std::atomic<bool> g_corrupt_mul{false};

// The test seam of ec_mul_corrupt_for_test: X moves by one, so the point leaves the curve.
void corrupt_for_test(const EcGroup* g, EcJacobian* r) {
  if (g_corrupt_mul.load(std::memory_order_relaxed)) [[unlikely]] {
    EcFelem one;
    ec_internal::felem_one(g, &one);
    ec_felem_add(&g->mont, &r->X, &r->X, &one);
  }
}

void mul_base(const EcGroup* g, EcJacobian* r, const EcScalar* k);
void mul(const EcGroup* g, EcJacobian* out, const EcJacobian* p, const EcScalar* k);

}  // namespace

void ec_mul_corrupt_for_test(bool corrupt) noexcept { g_corrupt_mul.store(corrupt); }

void ec_point_mul_base(const EcGroup* g, EcJacobian* r, const EcScalar* k) {
  mul_base(g, r, k);
  corrupt_for_test(g, r);
}

void ec_point_mul(const EcGroup* g, EcJacobian* out, const EcJacobian* p, const EcScalar* k) {
  mul(g, out, p, k);
  corrupt_for_test(g, out);
}

namespace {

void mul_base(const EcGroup* g, EcJacobian* r, const EcScalar* k) {
  if (g->fast != nullptr && g->fast->mul_base != nullptr) {
    g->fast->mul_base(g, r, k);
    return;
  }
  // Comb over five teeth: column i takes scalar bits i, i + s, ..., i + 4 s (s = the stride).
  const EcMontGroup* m = &g->mont;
  const size_t w = fw(g);
  // The comb needs `stride` doublings. Each step picks one table entry made from five scalar bits
  // that lie a stride apart.
  const int stride = ec_mont_comb_stride(m);
  const size_t sw = static_cast<size_t>(g->order->N.width);
  auto bit = [&](int i) -> BN_ULONG {
    if (static_cast<size_t>(i / 64) >= sw) return 0;
    return (k->words[i / 64] >> (i % 64)) & 1;
  };
  EcFelem one;
  ec_internal::felem_one(g, &one);
  // r starts all-zero, which is the point at infinity.
  std::memset(r, 0, sizeof(*r));
  for (int i = stride - 1; i >= 0; i--) {
    ec_point_double_jacobian(m, r, r);
    BN_ULONG idx = bit(i) | bit(i + stride) << 1 | bit(i + 2 * stride) << 2 |
                   bit(i + 3 * stride) << 3 | bit(i + 4 * stride) << 4;
    EcJacobian t{};
    // All 31 comb entries are scanned with masked selection, so the memory accessed does not
    // depend on idx.
    for (BN_ULONG j = 1; j < 32; j++) {
      BN_ULONG mask = ct_eq_w(j, idx);
      bn_select_words(t.X.words, mask, g->comb[j - 1].X.words, t.X.words, w);
      bn_select_words(t.Y.words, mask, g->comb[j - 1].Y.words, t.Y.words, w);
    }
    // For idx = 0, Z stays 0, so t is infinity and the addition leaves r unchanged.
    bn_select_words(t.Z.words, ct_is_nonzero_w(idx), one.words, t.Z.words, w);
    ec_point_add_jacobian(m, r, r, &t);
  }
}

void mul(const EcGroup* g, EcJacobian* out, const EcJacobian* p, const EcScalar* k) {
  if (g->fast != nullptr && g->fast->mul != nullptr) {
    g->fast->mul(g, out, p, k);
    return;
  }
  ec_mont_point_mul(&g->mont, out, p, k);
}

}  // namespace

void ec_point_mul_public(const EcGroup* g, EcJacobian* out, const EcScalar* g_scalar,
                         const EcJacobian* p, const EcScalar* p_scalar) {
  if (g->fast != nullptr && g->fast->mul_public != nullptr) {
    g->fast->mul_public(g, out, g_scalar, p, p_scalar);
    return;
  }
  // Without any fast multiplication, both scalars are handled in a single variable-time
  // interleaved loop. Groups with a constant-time fast mul instead take the two-product path at
  // the end.
  if (g->fast == nullptr || g->fast->mul == nullptr) {
    // Interleaved width-5 NAF over shared doublings (variable time: public inputs only).
    const EcMontGroup* m = &g->mont;
    const size_t words = static_cast<size_t>(g->order->N.width);
    const int bits = static_cast<int>(g->order_bits);
    // The wNAF has one digit more than the order's bit length (positions 0 to bits), so the arrays
    // hold the words' bits plus one.
    int8_t dg[EC_MAX_WORDS * 64 + 1], dp[EC_MAX_WORDS * 64 + 1];
    ec_internal::wnaf(dg, g_scalar, words, bits, 5);
    ec_internal::wnaf(dp, p_scalar, words, bits, 5);
    EcJacobian odd_p[8], t;
    odd_multiples(m, odd_p, p);
    std::memset(out, 0, sizeof(*out));
    // Each of the bits + 1 positions doubles once, then adds the selected odd multiple of G and of
    // p whenever that scalar's digit is nonzero.
    for (int i = bits; i >= 0; i--) {
      ec_point_double_jacobian(m, out, out);
      if (dg[i] != 0) {
        wnaf_table_select(m, &t, g->odd_gen, dg[i]);
        ec_point_add_jacobian(m, out, out, &t);
      }
      if (dp[i] != 0) {
        wnaf_table_select(m, &t, odd_p, dp[i]);
        ec_point_add_jacobian(m, out, out, &t);
      }
    }
    return;
  }
  EcJacobian a, b;
  // This path computes two separate products and adds them. ec_point_mul_base and ec_point_mul
  // each pass through the test corruption hook.
  ec_point_mul_base(g, &a, g_scalar);
  ec_point_mul(g, &b, p, p_scalar);
  ec_point_add_jacobian(&g->mont, out, &a, &b);
}

}  // namespace crypto
