// ML-KEM ring arithmetic: reductions, the NTT and its inverse, base multiplication with a cache.

#include <array>

#include "crypto/mlkem/internal/mlkem_poly.h"

namespace crypto::mlkem {

namespace {

constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    int rev = 0;
    for (int b = 0; b < 7; ++b) rev |= ((i >> b) & 1) << (6 - b);
    std::int64_t v = 1;
    for (int e = 0; e < rev; ++e) v = v * 17 % kQ;
    v = v * 65536 % kQ;  // Montgomery form
    if (v > kQ / 2) v -= kQ;
    z[i] = static_cast<std::int16_t>(v);
  }
  return z;
}

constexpr std::array<std::int16_t, 128> kZetas = make_zetas();

}  // namespace

const std::array<std::int16_t, 128> mlkem_zetas = kZetas;

volatile std::uint64_t mlkem_value_barrier = 0;

namespace {

// One layer with half-length Len: constant trip counts let the compiler vectorise the wide layers.
template <unsigned Len>
inline void ntt_layer(std::int16_t* a, unsigned first_zeta) noexcept {
  for (unsigned block = 0; block < 128 / Len; ++block) {
    const std::int16_t z = kZetas[first_zeta + block];
    std::int16_t* lo = a + 2 * Len * block;
    std::int16_t* hi = lo + Len;
    for (unsigned j = 0; j < Len; ++j) {
      const std::int16_t t = fqmul(z, hi[j]);
      hi[j] = static_cast<std::int16_t>(lo[j] - t);
      lo[j] = static_cast<std::int16_t>(lo[j] + t);
    }
  }
}

template <unsigned Len>
inline void invntt_layer(std::int16_t* a, unsigned last_zeta) noexcept {
  for (unsigned block = 0; block < 128 / Len; ++block) {
    const std::int16_t z = kZetas[last_zeta - block];
    std::int16_t* lo = a + 2 * Len * block;
    std::int16_t* hi = lo + Len;
    for (unsigned j = 0; j < Len; ++j) {
      const std::int16_t t = lo[j];
      lo[j] = barrett_reduce(static_cast<std::int16_t>(t + hi[j]));
      hi[j] = fqmul(z, static_cast<std::int16_t>(hi[j] - t));
    }
  }
}

}  // namespace

// Seven Cooley-Tukey layers, half-lengths 128 … 2, twiddles 1 … 127 in order; no reductions.
void poly_ntt(MlKemPoly* p) noexcept {
  std::int16_t* a = p->c;
  ntt_layer<128>(a, 1);
  ntt_layer<64>(a, 2);
  ntt_layer<32>(a, 4);
  ntt_layer<16>(a, 8);
  ntt_layer<8>(a, 16);
  ntt_layer<4>(a, 32);
  ntt_layer<2>(a, 64);
}

// Scale by 1441, then seven Gentleman-Sande layers, half-lengths 2 … 128, twiddles 127 … 1.
void poly_invntt_tomont(MlKemPoly* p) noexcept {
  std::int16_t* a = p->c;
  for (int i = 0; i < kN; ++i) a[i] = fqmul(a[i], 1441);
  invntt_layer<2>(a, 127);
  invntt_layer<4>(a, 63);
  invntt_layer<8>(a, 31);
  invntt_layer<16>(a, 15);
  invntt_layer<32>(a, 7);
  invntt_layer<64>(a, 3);
  invntt_layer<128>(a, 1);
}

void poly_mulcache_compute(std::int16_t cache[128], const MlKemPoly* b) noexcept {
  for (int t = 0; t < 64; ++t) {
    const std::int16_t z = kZetas[64 + t];
    cache[2 * t] = fqmul(b->c[4 * t + 1], z);
    cache[2 * t + 1] = fqmul(b->c[4 * t + 3], static_cast<std::int16_t>(-z));
  }
}

void polyvec_basemul_acc(MlKemPoly* out, const MlKemPoly* a, const MlKemPoly* b,
                         const std::int16_t* cache, int k) noexcept {
  std::int32_t even[128] = {}, odd[128] = {};
  for (int j = 0; j < k; ++j) {
    const std::int16_t* aj = a[j].c;
    const std::int16_t* bj = b[j].c;
    const std::int16_t* cj = cache + 128 * j;
    for (int p = 0; p < 128; ++p) {
      even[p] += static_cast<std::int32_t>(aj[2 * p]) * bj[2 * p] +
                 static_cast<std::int32_t>(aj[2 * p + 1]) * cj[p];
      odd[p] += static_cast<std::int32_t>(aj[2 * p]) * bj[2 * p + 1] +
                static_cast<std::int32_t>(aj[2 * p + 1]) * bj[2 * p];
    }
  }
  for (int p = 0; p < 128; ++p) {
    out->c[2 * p] = montgomery_reduce(even[p]);
    out->c[2 * p + 1] = montgomery_reduce(odd[p]);
  }
}

void poly_tomont(MlKemPoly* p) noexcept {
  for (int i = 0; i < kN; ++i) p->c[i] = fqmul(p->c[i], 1353);
}

void poly_reduce(MlKemPoly* p) noexcept {
  // One read of the barrier for the whole polynomial: the compiler still cannot tell that the
  // masks are functions of a sign bit, and the loop stays free of volatile reads, so it is
  // vectorised.
  const std::uint16_t hide = static_cast<std::uint16_t>(barrier32());
  for (int i = 0; i < kN; ++i) {
    const std::int16_t r = barrett_reduce(p->c[i]);
    std::uint16_t m = static_cast<std::uint16_t>(static_cast<std::uint16_t>(r) >> 15);
    m = static_cast<std::uint16_t>(-m);
    m ^= hide;
    p->c[i] = static_cast<std::int16_t>(r + (kQ & m));
  }
}

void poly_add(MlKemPoly* a, const MlKemPoly* b) noexcept {
  for (int i = 0; i < kN; ++i) a->c[i] = static_cast<std::int16_t>(a->c[i] + b->c[i]);
}

void poly_sub(MlKemPoly* a, const MlKemPoly* b) noexcept {
  for (int i = 0; i < kN; ++i) a->c[i] = static_cast<std::int16_t>(a->c[i] - b->c[i]);
}

}  // namespace crypto::mlkem
