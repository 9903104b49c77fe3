// Jacobian point arithmetic (a = -3) and the three scalar multiplications shared by P-384 and
// P-521, driven by the curve's record of field operations.
#include "crypto/ec/internal/ec_nistp_impl.h"

namespace crypto {

namespace {

// Field operations through the curve's record.
struct RecordField {
  // Adapter that hands nistp_impl's shared templates the field operations of one curve. Each call
  // goes through the curve's function record, and the adapter holds only that pointer.
  const NistpCurveOps* c;
  size_t n() const { return c->felem_num_limbs; }
  size_t bits() const { return c->felem_num_bits; }
  void add(NistpLimb* o, const NistpLimb* a, const NistpLimb* b) const { c->felem_add(o, a, b); }
  void sub(NistpLimb* o, const NistpLimb* a, const NistpLimb* b) const { c->felem_sub(o, a, b); }
  void mul(NistpLimb* o, const NistpLimb* a, const NistpLimb* b) const { c->felem_mul(o, a, b); }
  void sqr(NistpLimb* o, const NistpLimb* a) const { c->felem_sqr(o, a); }
  // The record has no separate non-carrying operations, so the _nc forms use the same reduced add
  // and subtract.
  void add_nc(NistpLimb* o, const NistpLimb* a, const NistpLimb* b) const { add(o, a, b); }
  void sub_nc(NistpLimb* o, const NistpLimb* a, const NistpLimb* b) const { sub(o, a, b); }
  void neg(NistpLimb* o, const NistpLimb* a) const { c->felem_neg(o, a); }
  NistpLimb nz(const NistpLimb* a) const { return c->felem_nz(a); }
  const NistpLimb* one() const { return c->felem_one; }
  const NistpLimb* base_table() const { return c->scalar_mul_base_table; }
};

}  // namespace

void ec_nistp_cmovznz(NistpLimb* out, size_t num_limbs, NistpLimb cond, const NistpLimb* z,
                      const NistpLimb* nz) {
  nistp_impl::cmovznz(out, num_limbs, cond, z, nz);
}

void ec_nistp_generate_table(const NistpCurveOps* c, NistpLimb* table, const NistpLimb* x,
                             const NistpLimb* y, const NistpLimb* z) {
  nistp_impl::generate_table(RecordField{c}, table, x, y, z);
}

void ec_nistp_point_double(const NistpCurveOps* c, NistpLimb* x_out, NistpLimb* y_out,
                           NistpLimb* z_out, const NistpLimb* x_in, const NistpLimb* y_in,
                           const NistpLimb* z_in) {
  nistp_impl::point_double(RecordField{c}, x_out, y_out, z_out, x_in, y_in, z_in);
}

void ec_nistp_point_add(const NistpCurveOps* c, NistpLimb* x3, NistpLimb* y3, NistpLimb* z3,
                        const NistpLimb* x1, const NistpLimb* y1, const NistpLimb* z1, int mixed,
                        const NistpLimb* x2, const NistpLimb* y2, const NistpLimb* z2) {
  nistp_impl::point_add(RecordField{c}, x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
}

// Writes ceil(scalar_bits / window_size) signed digits, each odd and within -(2^w - 1) to 2^w - 1,
// where w is window_size. out must have room for all of them.
void ec_nistp_scalar_rwnaf(int16_t* out, size_t window_size, const EcScalar* scalar,
                           size_t scalar_bits) {
  // Keeps 1 << (window_size + 1) within the range of int16_t.
  CRYPTO_CHECK(window_size < 14);
  using nistp_impl::scalar_bit;
  const int16_t mask = static_cast<int16_t>((1 << (window_size + 1)) - 1);
  // The first window is the low window_size + 1 bits, with bit 0 forced on.
  int16_t window = static_cast<int16_t>((scalar->words[0] & static_cast<BN_ULONG>(mask)) | 1);
  const size_t n = (scalar_bits + window_size - 1) / window_size;
  for (size_t i = 0; i + 1 < n; i++) {
    // Example with window_size 4 and scalar 45 (binary 101101) over 8 bits: the window is 13,
    // giving digit 13 - 16 = -3. The carried window (13 + 3) >> 4 = 1 then takes bits 5 to 8 into
    // positions 1 to 4 and becomes 3, the last digit. Check: -3 + 3 * 16 = 45.
    const int16_t d = static_cast<int16_t>((window & mask) - (1 << window_size));
    out[i] = d;
    // The window is always below 2^(window_size + 1), so subtracting the digit leaves exactly
    // 2^window_size. The carried window is therefore 1 before the next bits are ORed in above bit
    // 0.
    window = static_cast<int16_t>((window - d) >> window_size);
    for (size_t j = 1; j <= window_size; j++) {
      const size_t b = (i + 1) * window_size + j;
      // Bits at or past scalar_bits are never read.
      if (b < scalar_bits) window |= static_cast<int16_t>(scalar_bit(scalar, b) << j);
    }
  }
  out[n - 1] = window;
}

void ec_nistp_scalar_mul(const NistpCurveOps* c, NistpLimb* x_out, NistpLimb* y_out,
                         NistpLimb* z_out, const NistpLimb* x_p, const NistpLimb* y_p,
                         const NistpLimb* z_p, const EcScalar* scalar) {
  nistp_impl::scalar_mul(RecordField{c}, x_out, y_out, z_out, x_p, y_p, z_p, scalar);
}

void ec_nistp_scalar_mul_base(const NistpCurveOps* c, NistpLimb* x_out, NistpLimb* y_out,
                              NistpLimb* z_out, const EcScalar* scalar) {
  nistp_impl::scalar_mul_base(RecordField{c}, x_out, y_out, z_out, scalar);
}

void ec_nistp_scalar_mul_public(const NistpCurveOps* c, NistpLimb* x_out, NistpLimb* y_out,
                                NistpLimb* z_out, const EcScalar* g_scalar, const NistpLimb* x_p,
                                const NistpLimb* y_p, const NistpLimb* z_p,
                                const EcScalar* p_scalar) {
  nistp_impl::scalar_mul_public(RecordField{c}, x_out, y_out, z_out, g_scalar, x_p, y_p, z_p,
                                p_scalar);
}

}  // namespace crypto
