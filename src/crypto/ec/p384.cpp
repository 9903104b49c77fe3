// P-384 on the shared NIST-prime point code. Field elements are six 64-bit words in Montgomery
// form with R = 2^384, the same form the group keeps, so entry points copy values unchanged and
// the multiplication is the straight-line fixed-width Montgomery product.
#include <cstring>
#include <mutex>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/ec/ec.h"
#include "crypto/ec/internal/ec_internal.h"
#include "crypto/ec/internal/ec_nistp.h"

namespace crypto {

namespace {

using u128 = unsigned __int128;
// Six 64-bit words hold 384 bits. The arrays below store the least significant word first, since
// every carry loop runs from word 0 upward.
constexpr int kLimbs = 6;
constexpr NistpLimb kP[kLimbs] = {0x00000000ffffffff, 0xffffffff00000000, 0xfffffffffffffffe,
                                  0xffffffffffffffff, 0xffffffffffffffff, 0xffffffffffffffff};
// 2^384 mod p: one in Montgomery form.
constexpr NistpLimb kOne[kLimbs] = {0xffffffff00000001, 0x00000000ffffffff, 1, 0, 0, 0};

// Set once, from the first caller's field, inside ec_nistp_p384_ops. felem_mul and felem_sqr read
// it, so the ops record must be fetched before any product is taken.
const MontCtx* g_field = nullptr;

// out = a + (p AND mask).
inline void add_p_masked(NistpLimb* out, const NistpLimb* a, NistpLimb mask) {
  // mask is either zero or all ones. The final carry is dropped, so adding p to a wrapped
  // difference lands on the true value. For example, 1 - 2 wraps to 2^384 - 1, and adding p gives
  // p - 1.
  u128 c = 0;
  for (int i = 0; i < kLimbs; i++) {
    c += static_cast<u128>(a[i]) + (kP[i] & mask);
    out[i] = static_cast<NistpLimb>(c);
    c >>= 64;
  }
}

// With a and b below p, s = a + b is below 2p. One conditional subtraction of p therefore reduces
// it.
void felem_add(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
  NistpLimb s[kLimbs], d[kLimbs];
  u128 c = 0;
  for (int i = 0; i < kLimbs; i++) {
    c += static_cast<u128>(a[i]) + b[i];
    s[i] = static_cast<NistpLimb>(c);
    c >>= 64;
  }
  // A carry out of word 5 means the sum passed 2^384, so it is at least p and d must be kept.
  const NistpLimb carry = static_cast<NistpLimb>(c);
  NistpLimb borrow = 0;
  for (int i = 0; i < kLimbs; i++) {
    const u128 t = static_cast<u128>(s[i]) - kP[i] - borrow;
    d[i] = static_cast<NistpLimb>(t);
    borrow = static_cast<NistpLimb>(t >> 64) & 1;
  }
  // s < p exactly when the 7-word value carry:s minus p borrows.
  const NistpLimb keep_s = static_cast<NistpLimb>(0) - (borrow & ~carry & 1);
  // Both s and d are computed and one is chosen by mask, with no branch on the value. For example,
  // a = p - 1 and b = 2 give s = p + 1 with no carry and no borrow, so the result is d = 1.
  for (int i = 0; i < kLimbs; i++) out[i] = (s[i] & keep_s) | (d[i] & ~keep_s);
}

void felem_sub(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
  NistpLimb d[kLimbs];
  NistpLimb borrow = 0;
  for (int i = 0; i < kLimbs; i++) {
    const u128 t = static_cast<u128>(a[i]) - b[i] - borrow;
    d[i] = static_cast<NistpLimb>(t);
    borrow = static_cast<NistpLimb>(t >> 64) & 1;
  }
  // The mask is all ones exactly when a < b, and adding p then brings the result back into [0, p).
  add_p_masked(out, d, static_cast<NistpLimb>(0) - borrow);
}

// a = 0 gives 0, because 0 - 0 never borrows and so p is not added.
void felem_neg(NistpLimb* out, const NistpLimb* a) {
  constexpr NistpLimb kZero[kLimbs] = {0};
  felem_sub(out, kZero, a);
}

void felem_mul(NistpLimb* out, const NistpLimb* a, const NistpLimb* b) {
  ec_mont_mul_6(out, a, b, g_field);
}

void felem_sqr(NistpLimb* out, const NistpLimb* a) { ec_mont_mul_6(out, a, a, g_field); }

// The result is all ones when any word is non-zero and zero otherwise, taken without a branch.
NistpLimb felem_nz(const NistpLimb* a) {
  NistpLimb v = 0;
  for (int i = 0; i < kLimbs; i++) v |= a[i];
  const NistpLimb x = (v >> 1) | (v & 1);  // non-zero exactly when v is, below 2^63
  // For v = 0, x = 0 and the shift gives 0. For any other v, x lies in [1, 2^63), so 0 - x has its
  // top bit set and the result is 0 - 1, which is all ones.
  return static_cast<NistpLimb>(0) - ((static_cast<NistpLimb>(0) - x) >> 63);
}

NistpCurveOps g_ops;
// Guards the single fill of g_ops and g_field in ec_nistp_p384_ops.
std::once_flag g_ops_once;

struct Point {
  NistpLimb x[kLimbs], y[kLimbs], z[kLimbs];
};

void point_from_generic(Point* out, const EcJacobian* in) {
  std::memcpy(out->x, in->X.words, sizeof(out->x));
  std::memcpy(out->y, in->Y.words, sizeof(out->y));
  std::memcpy(out->z, in->Z.words, sizeof(out->z));
}

void point_to_generic(EcJacobian* out, const Point* in) {
  // Clears the words of the generic element beyond the six copied, so none keep earlier contents.
  std::memset(out, 0, sizeof(*out));
  std::memcpy(out->X.words, in->x, sizeof(in->x));
  std::memcpy(out->Y.words, in->y, sizeof(in->y));
  std::memcpy(out->Z.words, in->z, sizeof(in->z));
}

void mul_base(const EcGroup* g, EcJacobian* out, const EcScalar* k) {
  const NistpCurveOps* ops = ec_nistp_p384_ops(g->field);
  Point r;
  ec_nistp_scalar_mul_base(ops, r.x, r.y, r.z, k);
  point_to_generic(out, &r);
  // r holds a multiple derived from k, so the stack copy is wiped before returning.
  internal::bn_cleanse(&r, sizeof(r));
}

void mul(const EcGroup* g, EcJacobian* out, const EcJacobian* p, const EcScalar* k) {
  const NistpCurveOps* ops = ec_nistp_p384_ops(g->field);
  Point in, r;
  point_from_generic(&in, p);
  ec_nistp_scalar_mul(ops, r.x, r.y, r.z, in.x, in.y, in.z, k);
  point_to_generic(out, &r);
  internal::bn_cleanse(&in, sizeof(in));
  internal::bn_cleanse(&r, sizeof(r));
}

void mul_public(const EcGroup* g, EcJacobian* out, const EcScalar* g_k, const EcJacobian* p,
                const EcScalar* p_k) {
  const NistpCurveOps* ops = ec_nistp_p384_ops(g->field);
  Point in, r{};
  point_from_generic(&in, p);
  ec_nistp_scalar_mul_public(ops, r.x, r.y, r.z, g_k, in.x, in.y, in.z, p_k);
  point_to_generic(out, &r);
}

// n must be at least 1, and the result is a^(2^n). For example, n = 3 gives a^8.
void sqr_n(NistpLimb* r, const NistpLimb* a, int n) {
  felem_sqr(r, a);
  for (int i = 1; i < n; i++) felem_sqr(r, r);
}

// a^(p - 3), which is a^-2 (0 for 0): a fixed chain of 383 squarings and 13 multiplications,
// x_k standing for a^(2^k - 1).
void inv_square(NistpLimb* out, const NistpLimb* a) {
  NistpLimb x2[kLimbs], x3[kLimbs], x6[kLimbs], x12[kLimbs], x15[kLimbs], x30[kLimbs], x60[kLimbs],
      x120[kLimbs], t[kLimbs];
  // Each step uses x_(m+n) = x_m^(2^n) x_n. For example, x6 = x3^(2^3) x3 = a^(2^6 - 8 + 8 - 1).
  felem_sqr(x2, a);
  felem_mul(x2, x2, a);
  felem_sqr(x3, x2);
  felem_mul(x3, x3, a);
  sqr_n(x6, x3, 3);
  felem_mul(x6, x6, x3);
  sqr_n(x12, x6, 6);
  felem_mul(x12, x12, x6);
  sqr_n(x15, x12, 3);
  felem_mul(x15, x15, x3);
  sqr_n(x30, x15, 15);
  felem_mul(x30, x30, x15);
  sqr_n(x60, x30, 30);
  felem_mul(x60, x60, x30);
  sqr_n(x120, x60, 60);
  felem_mul(x120, x120, x60);
  sqr_n(t, x120, 120);
  felem_mul(t, t, x120);
  sqr_n(t, t, 15);
  felem_mul(t, t, x15);
  sqr_n(t, t, 31);
  felem_mul(t, t, x30);
  sqr_n(t, t, 2);
  felem_mul(t, t, x2);
  sqr_n(t, t, 94);
  felem_mul(t, t, x30);
  sqr_n(out, t, 2);
  // The intermediates are powers of a, so each buffer is wiped.
  internal::bn_cleanse(x2, sizeof(x2));
  internal::bn_cleanse(x3, sizeof(x3));
  internal::bn_cleanse(x6, sizeof(x6));
  internal::bn_cleanse(x12, sizeof(x12));
  internal::bn_cleanse(x15, sizeof(x15));
  internal::bn_cleanse(x30, sizeof(x30));
  internal::bn_cleanse(x60, sizeof(x60));
  internal::bn_cleanse(x120, sizeof(x120));
  internal::bn_cleanse(t, sizeof(t));
}

// a^-1 = a^(p - 3) a, in constant time (0 for 0).
void felem_inv(const EcGroup* g, EcFelem* out, const EcFelem* a) {
  // Called only so that g_field is set before felem_mul reads it; the record it returns is not
  // needed.
  ec_nistp_p384_ops(g->field);
  NistpLimb t[kLimbs];
  inv_square(t, a->words);
  // Zeroes the words of the generic element beyond the six that felem_mul writes.
  std::memset(out, 0, sizeof(*out));
  // a^(p - 3) a = a^(p - 2), the inverse by Fermat's little theorem. For a = 0, t is 0 and the
  // product is 0.
  felem_mul(out->words, t, a->words);
  internal::bn_cleanse(t, sizeof(t));
}

const EcFastOps kOps = {mul_base, mul, felem_inv, nullptr, nullptr, mul_public};

}  // namespace

const NistpCurveOps* ec_nistp_p384_ops(const MontCtx* field) {
  // Only the first call stores its field. A later call with a different field still returns the
  // same record and keeps the first field.
  std::call_once(g_ops_once, [field] {
    g_field = field;
    g_ops.felem_num_limbs = kLimbs;
    g_ops.felem_num_bits = 384;
    g_ops.felem_add = felem_add;
    g_ops.felem_sub = felem_sub;
    g_ops.felem_mul = felem_mul;
    g_ops.felem_sqr = felem_sqr;
    g_ops.felem_neg = felem_neg;
    g_ops.felem_nz = felem_nz;
    g_ops.felem_one = kOne;
    g_ops.scalar_mul_base_table = p384_base_table;
  });
  return &g_ops;
}

const EcFastOps* p384_fast_ops() { return &kOps; }

}  // namespace crypto
