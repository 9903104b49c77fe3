// ML-DSA ring arithmetic: reductions, the NTT and its inverse, products and the norm test.

#include "crypto/mldsa/internal/mldsa_poly.h"

namespace crypto::mldsa {

namespace {

constexpr std::array<std::int32_t, 256> make_zetas() {
  std::array<std::int32_t, 256> z{};
  // r = 2^32 mod q; every table entry is scaled by r.
  const std::int64_t r = (std::int64_t{1} << 32) % kQ;
  for (int k = 1; k < 256; ++k) {
    int rev = 0;
    // rev is the 8-bit reversal of k, and the entry is 1753 raised to that power. Entry 0 stays 0
    // and is never read by either transform.
    for (int b = 0; b < 8; ++b) rev |= ((k >> b) & 1) << (7 - b);
    std::int64_t v = 1;
    for (int e = 0; e < rev; ++e) v = v * 1753 % kQ;
    v = v * r % kQ;
    // Entries are stored centred, in (−q/2, q/2].
    if (v > kQ / 2) v -= kQ;
    z[k] = static_cast<std::int32_t>(v);
  }
  return z;
}

constexpr std::array<std::int32_t, 256> kZetas = make_zetas();

}  // namespace

const std::array<std::int32_t, 256> mldsa_zetas = kZetas;
volatile std::int32_t mldsa_value_barrier = 0;

void poly_ntt(MlDsaPoly* p) noexcept {
  std::int32_t* a = p->c;
  // Eight layers use kZetas[1] to kZetas[255] in order. The additions and subtractions are not
  // reduced.
  unsigned k = 1;
  for (unsigned len = 128; len > 0; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const std::int64_t zeta = kZetas[k++];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void poly_inverse_ntt(MlDsaPoly* p) noexcept {
  std::int32_t* a = p->c;
  unsigned k = 256;
  for (unsigned len = 1; len < 256; len <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      // Walks the table backwards with negated entries, mirroring poly_ntt layer by layer.
      const std::int64_t zeta = -kZetas[--k];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  // The final pass multiplies every coefficient by 41978 through montgomery_reduce.
  for (int j = 0; j < kN; ++j) a[j] = montgomery_reduce(std::int64_t{41978} * a[j]);
}

void poly_pointwise_mul(MlDsaPoly* a, const MlDsaPoly* b) noexcept {
  for (int i = 0; i < kN; ++i) a->c[i] = montgomery_reduce(std::int64_t{a->c[i]} * b->c[i]);
}

void matrix_row_product(MlDsaPoly* out, const MlDsaPoly* row, const MlDsaPoly* v, int l) noexcept {
  for (int i = 0; i < kN; ++i) {
    std::int64_t acc = 0;
    // The l products are summed in 64 bits and reduced only once per coefficient.
    for (int j = 0; j < l; ++j) acc += std::int64_t{row[j].c[i]} * v[j].c[i];
    out->c[i] = montgomery_reduce(acc);
  }
}

void poly_reduce32(MlDsaPoly* p) noexcept {
  for (auto& c : p->c) c = reduce32(c);
}

void poly_caddq(MlDsaPoly* p) noexcept {
  for (auto& c : p->c) c = caddq(c);
}

std::int32_t poly_check_norm(const MlDsaPoly* p, std::int32_t bound) noexcept {
  std::int32_t acc = 0;
  for (int i = 0; i < kN; ++i) {
    const std::int32_t a = p->c[i];
    const std::int32_t m = barrier_mask(a >> 31);
    // m is all ones for negative a, which selects −a, giving a branch-free absolute value.
    const std::int32_t abs = a ^ (m & (a ^ -a));
    // Gives −1 when abs ≥ bound. For example, with bound 5, a = −5 gives 5 − 5 − 1 = −1 (fail),
    // while a = 4 gives 0 (pass).
    acc |= (bound - abs - 1) >> 31;
  }
  return acc;
}

std::int32_t polyvec_check_norm(const MlDsaPoly* v, int n, std::int32_t bound) noexcept {
  std::int32_t acc = 0;
  for (int i = 0; i < n; ++i) acc |= poly_check_norm(&v[i], bound);
  return acc;
}

}  // namespace crypto::mldsa
