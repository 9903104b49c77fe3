// ML-KEM ring arithmetic: reductions, the NTT and its inverse, base multiplication with a cache.

#include <array>
#include <cstring>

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

// Each twiddle times q^-1 (−3327) mod 2^16: the Montgomery factor of z·b is then the low half of
// b·(z·q^-1), one multiplication instead of two.
constexpr std::array<std::int16_t, 128> make_zetas_qinv() {
  std::array<std::int16_t, 128> zq{};
  for (int i = 0; i < 128; ++i) zq[i] = static_cast<std::int16_t>(kZetas[i] * -3327);
  return zq;
}

constexpr std::array<std::int16_t, 128> kZetasQinv = make_zetas_qinv();

// fqmul(z, b) with z·q^-1 given: the same value, bit for bit.
inline std::int16_t fqmul_twiddle(std::int16_t b, std::int16_t z, std::int16_t zq) noexcept {
  const std::int16_t hi = static_cast<std::int16_t>((static_cast<std::int32_t>(b) * z) >> 16);
  const std::int16_t t = static_cast<std::int16_t>(b * zq);
  const std::int16_t th = static_cast<std::int16_t>((static_cast<std::int32_t>(t) * kQ) >> 16);
  return static_cast<std::int16_t>(hi - th);
}

// The three narrowest layers run on sixteen coefficients at a time, held as two eight-lane
// values. GCC's vector extension keeps this portable (SSE2 on any x86-64, scalar elsewhere); the
// lanes are regrouped between layers with two-input shuffles so that each layer is one
// eight-lane butterfly with a twiddle per lane, instead of the short strided loops the compiler
// vectorises poorly.
typedef std::int16_t Lanes8 __attribute__((vector_size(16)));

inline Lanes8 lanes_load(const std::int16_t* p) noexcept {
  Lanes8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void lanes_store(std::int16_t* p, Lanes8 v) noexcept { std::memcpy(p, &v, sizeof v); }

// The low 16 bits of each lane times m, wrapping: multiplied as unsigned lanes, where wrapping is
// defined (a signed lane product that leaves 16 bits is undefined).
inline Lanes8 lanes_mullo(Lanes8 v, std::int16_t m) noexcept {
  typedef std::uint16_t ULanes8 __attribute__((vector_size(16)));
  return reinterpret_cast<Lanes8>(reinterpret_cast<ULanes8>(v) * static_cast<std::uint16_t>(m));
}

// fqmul_twiddle lane by lane, written as a loop over arrays that the loop vectoriser maps onto
// 16-bit multiply-high instructions (kept rolled until then).
inline Lanes8 lanes_fqmul(Lanes8 b, Lanes8 z, Lanes8 zq) noexcept {
  std::int16_t bv[8], zv[8], zqv[8], rv[8];
  std::memcpy(bv, &b, sizeof bv);
  std::memcpy(zv, &z, sizeof zv);
  std::memcpy(zqv, &zq, sizeof zqv);
#pragma GCC unroll 1
  for (int j = 0; j < 8; ++j) rv[j] = fqmul_twiddle(bv[j], zv[j], zqv[j]);
  Lanes8 r;
  std::memcpy(&r, rv, sizeof r);
  return r;
}

inline Lanes8 lanes_barrett(Lanes8 a) noexcept {
  std::int16_t av[8];
  std::memcpy(av, &a, sizeof av);
#pragma GCC unroll 1
  for (int j = 0; j < 8; ++j) av[j] = barrett_reduce(av[j]);
  Lanes8 r;
  std::memcpy(&r, av, sizeof r);
  return r;
}

// Per sixteen-coefficient block: the twiddle of every lane and its product with q^-1, for the
// layers of half-length 8 (one twiddle), 4 and 2. The lane layouts are those of the passes below:
// at half-length 4 lanes 0-3 hold coefficients 0-3 and lanes 4-7 coefficients 8-11; at
// half-length 2 the lanes hold coefficients 0,1, 8,9, 4,5, 12,13 (with 2,3, 10,11, 6,7, 14,15
// opposite), so the groups of four are, lane pair by lane pair, 0, 2, 1, 3 of the block.
struct SmallLayerTwiddles {
  std::int16_t z[3][16][8];
  std::int16_t zq[3][16][8];
};

// Forward: layer 0 (half-length 8) uses twiddle 16 + blk, layer 1 (4) 32 + 2·blk + group,
// layer 2 (2) 64 + 4·blk + group. Inverse: 31 − blk, 63 − (2·blk + group), 127 − (4·blk + group).
constexpr SmallLayerTwiddles make_small_twiddles(bool inverse) {
  SmallLayerTwiddles t{};
  constexpr int kPairGroup[4] = {0, 2, 1, 3};
  for (int blk = 0; blk < 16; ++blk) {
    for (int lane = 0; lane < 8; ++lane) {
      const int idx[3] = {
          inverse ? 31 - blk : 16 + blk,
          inverse ? 63 - (2 * blk + lane / 4) : 32 + 2 * blk + lane / 4,
          inverse ? 127 - (4 * blk + kPairGroup[lane / 2]) : 64 + 4 * blk + kPairGroup[lane / 2]};
      for (int layer = 0; layer < 3; ++layer) {
        t.z[layer][blk][lane] = kZetas[idx[layer]];
        t.zq[layer][blk][lane] = kZetasQinv[idx[layer]];
      }
    }
  }
  return t;
}

constexpr SmallLayerTwiddles kForwardSmall = make_small_twiddles(false);
constexpr SmallLayerTwiddles kInverseSmall = make_small_twiddles(true);

inline void lanes_ct(Lanes8& lo, Lanes8& hi, const SmallLayerTwiddles& tw, int layer,
                     int blk) noexcept {
  const Lanes8 t = lanes_fqmul(hi, lanes_load(tw.z[layer][blk]), lanes_load(tw.zq[layer][blk]));
  hi = lo - t;
  lo = lo + t;
}

template <bool Reduce>
inline void lanes_gs(Lanes8& lo, Lanes8& hi, const SmallLayerTwiddles& tw, int layer,
                     int blk) noexcept {
  const Lanes8 sum = lo + hi;
  hi = lanes_fqmul(hi - lo, lanes_load(tw.z[layer][blk]), lanes_load(tw.zq[layer][blk]));
  lo = Reduce ? lanes_barrett(sum) : sum;
}

// Coefficient pairs (32-bit lanes) x = (x0, x1, x2, x3) and y = (y0, y1, y2, y3) become
// (x0, y0, x2, y2) and (x1, y1, x3, y3): the regrouping between the lane layout of the layer of
// half-length 2 and memory order, which is its own inverse. Written as two rounds of interleaving
// so that the compiler keeps to whole-register unpacks (a two-input 16-bit shuffle of this shape
// is otherwise taken apart lane by lane).
typedef std::int32_t Pairs4 __attribute__((vector_size(16)));
typedef std::int64_t Quads2 __attribute__((vector_size(16)));

inline void swap_odd_pairs(Lanes8& x, Lanes8& y) noexcept {
  const Pairs4 xp = reinterpret_cast<Pairs4>(x), yp = reinterpret_cast<Pairs4>(y);
  const Quads2 lo = reinterpret_cast<Quads2>(__builtin_shufflevector(xp, yp, 0, 4, 1, 5));
  const Quads2 hi = reinterpret_cast<Quads2>(__builtin_shufflevector(xp, yp, 2, 6, 3, 7));
  x = reinterpret_cast<Lanes8>(__builtin_shufflevector(lo, hi, 0, 2));
  y = reinterpret_cast<Lanes8>(__builtin_shufflevector(lo, hi, 1, 3));
}

// Forward layers of half-length 8, 4 and 2 on coefficients 16·blk … 16·blk + 15.
inline void ntt_small_layers(std::int16_t* a) noexcept {
  for (int blk = 0; blk < 16; ++blk) {
    Lanes8 x = lanes_load(a + 16 * blk), y = lanes_load(a + 16 * blk + 8);
    lanes_ct(x, y, kForwardSmall, 0, blk);
    Lanes8 lo = __builtin_shufflevector(x, y, 0, 1, 2, 3, 8, 9, 10, 11);
    Lanes8 hi = __builtin_shufflevector(x, y, 4, 5, 6, 7, 12, 13, 14, 15);
    lanes_ct(lo, hi, kForwardSmall, 1, blk);
    x = __builtin_shufflevector(lo, hi, 0, 1, 4, 5, 8, 9, 12, 13);
    y = __builtin_shufflevector(lo, hi, 2, 3, 6, 7, 10, 11, 14, 15);
    lanes_ct(x, y, kForwardSmall, 2, blk);
    swap_odd_pairs(x, y);
    lanes_store(a + 16 * blk, x);
    lanes_store(a + 16 * blk + 8, y);
  }
}

// The scaling by 1441 and the inverse layers of half-length 2, 4 and 8 (whose sums are reduced).
inline void invntt_small_layers(std::int16_t* a) noexcept {
  const Lanes8 f = {1441, 1441, 1441, 1441, 1441, 1441, 1441, 1441};
  const Lanes8 fq = lanes_mullo(f, -3327);
  for (int blk = 0; blk < 16; ++blk) {
    const Lanes8 x0 = lanes_fqmul(lanes_load(a + 16 * blk), f, fq);
    const Lanes8 y0 = lanes_fqmul(lanes_load(a + 16 * blk + 8), f, fq);
    Lanes8 x = x0, y = y0;
    swap_odd_pairs(x, y);
    lanes_gs<false>(x, y, kInverseSmall, 2, blk);
    Lanes8 lo = __builtin_shufflevector(x, y, 0, 1, 8, 9, 2, 3, 10, 11);
    Lanes8 hi = __builtin_shufflevector(x, y, 4, 5, 12, 13, 6, 7, 14, 15);
    lanes_gs<false>(lo, hi, kInverseSmall, 1, blk);
    x = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 8, 9, 10, 11);
    y = __builtin_shufflevector(lo, hi, 4, 5, 6, 7, 12, 13, 14, 15);
    lanes_gs<true>(x, y, kInverseSmall, 0, blk);
    lanes_store(a + 16 * blk, x);
    lanes_store(a + 16 * blk + 8, y);
  }
}

}  // namespace

const std::array<std::int16_t, 128> mlkem_zetas = kZetas;

volatile std::uint64_t mlkem_value_barrier = 0;

namespace {

// One layer with half-length Len (16 or more), eight coefficients at a time, one twiddle per block.
template <unsigned Len>
inline void ntt_layer(std::int16_t* a, unsigned first_zeta) noexcept {
  for (unsigned block = 0; block < 128 / Len; ++block) {
    const std::int16_t z1 = kZetas[first_zeta + block], zq1 = kZetasQinv[first_zeta + block];
    const Lanes8 z = {z1, z1, z1, z1, z1, z1, z1, z1},
                 zq = {zq1, zq1, zq1, zq1, zq1, zq1, zq1, zq1};
    std::int16_t* lo = a + 2 * Len * block;
    std::int16_t* hi = lo + Len;
    for (unsigned j = 0; j < Len; j += 8) {
      const Lanes8 x = lanes_load(lo + j);
      const Lanes8 t = lanes_fqmul(lanes_load(hi + j), z, zq);
      lanes_store(hi + j, x - t);
      lanes_store(lo + j, x + t);
    }
  }
}

// Reduce: whether the sums are brought back below q. Without it they double at most.
template <unsigned Len, bool Reduce>
inline void invntt_layer(std::int16_t* a, unsigned last_zeta) noexcept {
  for (unsigned block = 0; block < 128 / Len; ++block) {
    const std::int16_t z1 = kZetas[last_zeta - block], zq1 = kZetasQinv[last_zeta - block];
    const Lanes8 z = {z1, z1, z1, z1, z1, z1, z1, z1},
                 zq = {zq1, zq1, zq1, zq1, zq1, zq1, zq1, zq1};
    std::int16_t* lo = a + 2 * Len * block;
    std::int16_t* hi = lo + Len;
    for (unsigned j = 0; j < Len; j += 8) {
      const Lanes8 x = lanes_load(lo + j), y = lanes_load(hi + j);
      const Lanes8 sum = x + y;
      lanes_store(lo + j, Reduce ? lanes_barrett(sum) : sum);
      lanes_store(hi + j, lanes_fqmul(y - x, z, zq));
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
  ntt_small_layers(a);
}

// Scale by 1441, then seven Gentleman-Sande layers, half-lengths 2 … 128, twiddles 127 … 1.
// After the scaling every value is below q; a layer's differences go through the multiplication
// (below q again) and its sums at most double, so three layers take them to 8q < 2^15 and only the
// third, sixth and last layers reduce their sums (to below q; the differences they multiply stay
// under 8q, well inside the multiplication's range). The result is below q, as with a reduction in
// every layer.
void poly_invntt_tomont(MlKemPoly* p) noexcept {
  std::int16_t* a = p->c;
  invntt_small_layers(a);
  invntt_layer<16, false>(a, 15);
  invntt_layer<32, false>(a, 7);
  invntt_layer<64, true>(a, 3);
  invntt_layer<128, true>(a, 1);
}

namespace {

// The cache's twiddles in its own order, entry 2t = ζ-table entry 64 + t and entry 2t + 1 its
// negation, each with its product with q^-1.
struct CacheTwiddles {
  std::int16_t z[128];
  std::int16_t zq[128];
};

constexpr CacheTwiddles make_cache_twiddles() {
  CacheTwiddles c{};
  for (int t = 0; t < 64; ++t) {
    const std::int16_t z = kZetas[64 + t];
    c.z[2 * t] = z;
    c.z[2 * t + 1] = static_cast<std::int16_t>(-z);
    c.zq[2 * t] = static_cast<std::int16_t>(z * -3327);
    c.zq[2 * t + 1] = static_cast<std::int16_t>(-z * -3327);
  }
  return c;
}

constexpr CacheTwiddles kCacheTwiddles = make_cache_twiddles();

}  // namespace

// Eight entries at a time: the odd coefficients of sixteen, b[4t + 1] and b[4t + 3] for four t,
// times their twiddles.
void poly_mulcache_compute(std::int16_t cache[128], const MlKemPoly* b) noexcept {
  for (int blk = 0; blk < 16; ++blk) {
    const Lanes8 v0 = lanes_load(b->c + 16 * blk), v1 = lanes_load(b->c + 16 * blk + 8);
    const Lanes8 odd = __builtin_shufflevector(v0, v1, 1, 3, 5, 7, 9, 11, 13, 15);
    lanes_store(cache + 8 * blk, lanes_fqmul(odd, lanes_load(kCacheTwiddles.z + 8 * blk),
                                             lanes_load(kCacheTwiddles.zq + 8 * blk)));
  }
}

namespace {

// acc[i] += x[i]·y[i] for eight lanes, the products and sums in 32 bits. Written as a loop the
// vectoriser maps onto 16-bit multiply-low/high pairs (kept rolled until then).
inline void lanes_mac(std::int32_t acc[8], Lanes8 x, Lanes8 y) noexcept {
  std::int16_t xv[8], yv[8];
  std::memcpy(xv, &x, sizeof xv);
  std::memcpy(yv, &y, sizeof yv);
#pragma GCC unroll 1
  for (int j = 0; j < 8; ++j) acc[j] += static_cast<std::int32_t>(xv[j]) * yv[j];
}

// Four pairs (eight coefficients) of one term of the sums: with a = (a0, a1) and b = (b0, b1) per
// pair and c its cache entry, the even output gains a0·b0 + a1·c and the odd one a0·b1 + a1·b0.
// Lane by lane that is X·b + Z·w, X holding each pair's a0 twice, Z its a1 twice and w the pair's
// (c, b0). `cd` holds each of the four cache entries twice.
inline void basemul_pairs4(std::int32_t acc[8], Lanes8 a, Lanes8 b, Lanes8 cd) noexcept {
  const Lanes8 x = __builtin_shufflevector(a, a, 0, 0, 2, 2, 4, 4, 6, 6);
  const Lanes8 z = __builtin_shufflevector(a, a, 1, 1, 3, 3, 5, 5, 7, 7);
  const Lanes8 b0 = __builtin_shufflevector(b, b, 0, 0, 2, 2, 4, 4, 6, 6);
  const Lanes8 even = {-1, 0, -1, 0, -1, 0, -1, 0};
  const Lanes8 w = (cd & even) | (b0 & ~even);
  lanes_mac(acc, x, b);
  lanes_mac(acc, z, w);
}

// montgomery_reduce of eight 32-bit sums into out[0..7]: t comes from the low halves, and
// (a − t·q) >> 16 is the difference of the high halves, since the low halves of a and t·q agree.
inline void lanes_store_reduced(std::int16_t* out, const std::int32_t acc[8]) noexcept {
  Lanes8 v0, v1;
  std::memcpy(&v0, acc, sizeof v0);
  std::memcpy(&v1, acc + 4, sizeof v1);
  const Lanes8 lo = __builtin_shufflevector(v0, v1, 0, 2, 4, 6, 8, 10, 12, 14);
  const Lanes8 hi = __builtin_shufflevector(v0, v1, 1, 3, 5, 7, 9, 11, 13, 15);
  const Lanes8 t = lanes_mullo(lo, -3327);
  std::int16_t tv[8], hv[8], r[8];
  std::memcpy(tv, &t, sizeof tv);
  std::memcpy(hv, &hi, sizeof hv);
#pragma GCC unroll 1
  for (int j = 0; j < 8; ++j) {
    const std::int16_t th =
        static_cast<std::int16_t>((static_cast<std::int32_t>(tv[j]) * kQ) >> 16);
    r[j] = static_cast<std::int16_t>(hv[j] - th);
  }
  std::memcpy(out, r, sizeof r);
}

}  // namespace

// Sixteen coefficients (eight pairs) at a time, the k terms summed in 32 bits before the one
// reduction per output coefficient.
void polyvec_basemul_acc(MlKemPoly* out, const MlKemPoly* a, const MlKemPoly* b,
                         const std::int16_t* cache, int k) noexcept {
  for (int blk = 0; blk < 16; ++blk) {
    std::int32_t acc0[8] = {}, acc1[8] = {};
    for (int j = 0; j < k; ++j) {
      const Lanes8 c = lanes_load(cache + 128 * j + 8 * blk);
      basemul_pairs4(acc0, lanes_load(a[j].c + 16 * blk), lanes_load(b[j].c + 16 * blk),
                     __builtin_shufflevector(c, c, 0, 0, 1, 1, 2, 2, 3, 3));
      basemul_pairs4(acc1, lanes_load(a[j].c + 16 * blk + 8), lanes_load(b[j].c + 16 * blk + 8),
                     __builtin_shufflevector(c, c, 4, 4, 5, 5, 6, 6, 7, 7));
    }
    lanes_store_reduced(out->c + 16 * blk, acc0);
    lanes_store_reduced(out->c + 16 * blk + 8, acc1);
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
