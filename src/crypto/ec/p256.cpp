// P-256 fast paths: picks the kernel variant per call from the capability words and adapts the
// generic point and scalar records to the kernels' packed form.
#include <immintrin.h>

#include <cstring>

#include "crypto/core/cpu.h"
#include "crypto/core/mem.h"
#include "crypto/ec/ec.h"
#include "crypto/ec/internal/ec_internal.h"
#include "crypto/ec/internal/p256.h"

namespace crypto {

namespace {

struct Variant {
  const char* name;
  void (*mul_base)(uint64_t*, const uint64_t*);
  void (*mul)(uint64_t*, const uint64_t*, const uint64_t*);
  void (*mul_public)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*);
  void (*felem_inv)(uint64_t*, const uint64_t*);
  void (*scalar_inv_mont)(uint64_t*, const uint64_t*);
  void (*scalar_mul_mont)(uint64_t*, const uint64_t*, const uint64_t*);
};

#define KEYSTEAD_P256_VARIANT(ns, label)                                            \
  Variant {                                                                         \
    label, ns::point_mul_base, ns::point_mul, ns::points_mul_public, ns::felem_inv, \
        ns::scalar_inv_mont, ns::scalar_mul_mont                                    \
  }

const Variant kBase = KEYSTEAD_P256_VARIANT(p256_base, "base");
const Variant kAdx = KEYSTEAD_P256_VARIANT(p256_adx, "adx");
const Variant kAvx2 = KEYSTEAD_P256_VARIANT(p256_avx2, "avx2");
const Variant kAdxAvx2 = KEYSTEAD_P256_VARIANT(p256_adx_avx2, "adx_avx2");

// Most capable first; decided at each call so capability masks take effect at once.
const Variant& pick() {
  const bool adx = cpu_has_bmi2() && cpu_has_adx();
  const bool avx2 = cpu_has_avx2() && cpu_has_avx();
  if (adx && avx2) return kAdxAvx2;
  if (adx) return kAdx;
  if (avx2) return kAvx2;
  return kBase;
}

void pack(uint64_t out[12], const EcJacobian* p) {
  std::memcpy(out, p->X.words, 32);
  std::memcpy(out + 4, p->Y.words, 32);
  std::memcpy(out + 8, p->Z.words, 32);
}

void unpack(EcJacobian* p, const uint64_t in[12]) {
  std::memset(p, 0, sizeof(*p));
  std::memcpy(p->X.words, in, 32);
  std::memcpy(p->Y.words, in + 4, 32);
  std::memcpy(p->Z.words, in + 8, 32);
}

void mul_base(const EcGroup*, EcJacobian* out, const EcScalar* k) {
  uint64_t r[12];
  pick().mul_base(r, k->words);
  unpack(out, r);
  mem_cleanse(r, sizeof(r));
}

void mul(const EcGroup*, EcJacobian* out, const EcJacobian* p, const EcScalar* k) {
  uint64_t in[12], r[12];
  pack(in, p);
  pick().mul(r, in, k->words);
  unpack(out, r);
  mem_cleanse(in, sizeof(in));
  mem_cleanse(r, sizeof(r));
}

// g_k G + p_k P for signature verification: variable time in the public g_k only.
void mul_public(const EcGroup*, EcJacobian* out, const EcScalar* g_k, const EcJacobian* p,
                const EcScalar* p_k) {
  uint64_t in[12], r[12];
  pack(in, p);
  pick().mul_public(r, g_k->words, in, p_k->words);
  unpack(out, r);
}

void felem_inv(const EcGroup*, EcFelem* out, const EcFelem* a) {
  std::memset(out, 0, sizeof(*out));
  pick().felem_inv(out->words, a->words);
}

void scalar_inv_mont(const EcGroup*, EcScalar* out, const EcScalar* a) {
  std::memset(out, 0, sizeof(*out));
  pick().scalar_inv_mont(out->words, a->words);
}

// Binary inversion of a public value (Kaliski's almost inverse): r = a^-1 2^k mod n with
// 256 <= k <= 512, shifting out runs of zero bits at once; then one Montgomery multiplication by
// 2^(512 - k) gives a^-1 2^256. Branches on the value, so only for signature verification.
constexpr uint64_t kOrder[4] = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff,
                                0xffffffff00000000};

template <int N>
bool is_zero(const uint64_t (&x)[N]) {
  uint64_t acc = 0;
  for (uint64_t w : x) acc |= w;
  return acc == 0;
}

template <int N>
unsigned ctz(const uint64_t (&x)[N]) {
  for (int i = 0; i < N; i++) {
    if (x[i] != 0)
      return 64 * static_cast<unsigned>(i) + static_cast<unsigned>(__builtin_ctzll(x[i]));
  }
  return 64 * N;
}

// x >>= j for 0 < j < 64 (applied repeatedly for longer runs).
template <int N>
void shr_small(uint64_t (&x)[N], unsigned j) {
  for (int i = 0; i + 1 < N; i++) x[i] = (x[i] >> j) | (x[i + 1] << (64 - j));
  x[N - 1] >>= j;
}

template <int N>
void shl_small(uint64_t (&x)[N], unsigned j) {
  for (int i = N - 1; i > 0; i--) x[i] = (x[i] << j) | (x[i - 1] >> (64 - j));
  x[0] <<= j;
}

template <int N>
void shr_bits(uint64_t (&x)[N], unsigned j) {
  for (; j >= 63; j -= 63) shr_small(x, 63);
  if (j != 0) shr_small(x, j);
}

template <int N>
void shl_bits(uint64_t (&x)[N], unsigned j) {
  for (; j >= 63; j -= 63) shl_small(x, 63);
  if (j != 0) shl_small(x, j);
}

// x -= y (x >= y).
template <int N, int M>
void sub_in_place(uint64_t (&x)[N], const uint64_t (&y)[M]) {
  unsigned char borrow = 0;
  for (int i = 0; i < N; i++) {
    unsigned long long d;
    borrow = _subborrow_u64(borrow, x[i], i < M ? y[i] : 0, &d);
    x[i] = d;
  }
}

template <int N>
void add_in_place(uint64_t (&x)[N], const uint64_t (&y)[N]) {
  unsigned char carry = 0;
  for (int i = 0; i < N; i++) {
    unsigned long long d;
    carry = _addcarry_u64(carry, x[i], y[i], &d);
    x[i] = d;
  }
}

template <int N, int M>
bool greater_or_equal(const uint64_t (&x)[N], const uint64_t (&y)[M]) {
  for (int i = N - 1; i >= 0; i--) {
    const uint64_t yi = i < M ? y[i] : 0;
    if (x[i] != yi) return x[i] > yi;
  }
  return true;
}

void scalar_inv_vartime(const EcGroup* g, EcScalar* out, const EcScalar* a) {
  if (!cpu_has_avx()) {
    // Without AVX the generic route: enter the order's Montgomery form (a R), then the
    // constant-time inversion gives the same a^-1 R.
    uint64_t am[4];
    pick().scalar_mul_mont(am, a->words, g->order->RR.d);
    std::memset(out, 0, sizeof(*out));
    pick().scalar_inv_mont(out->words, am);
    return;
  }
  uint64_t u[4], v[4], r[5] = {0}, s[5] = {1};
  std::memcpy(u, kOrder, sizeof(u));
  std::memcpy(v, a->words, sizeof(v));
  unsigned k = 0;
  while (!is_zero(v)) {
    if ((u[0] & 1) == 0) {
      const unsigned j = ctz(u);
      shr_bits(u, j);
      shl_bits(s, j);
      k += j;
    } else if ((v[0] & 1) == 0) {
      const unsigned j = ctz(v);
      shr_bits(v, j);
      shl_bits(r, j);
      k += j;
    } else if (!greater_or_equal(v, u)) {  // u > v
      sub_in_place(u, v);
      add_in_place(r, s);
      shr_small(u, 1);
      shl_small(s, 1);
      k++;
    } else {
      sub_in_place(v, u);
      add_in_place(s, r);
      shr_small(v, 1);
      shl_small(r, 1);
      k++;
    }
  }
  if (greater_or_equal(r, kOrder)) sub_in_place(r, kOrder);
  uint64_t x[4], c[4] = {0}, nr[5];
  std::memcpy(nr, r, sizeof(nr));
  // x = n - r = a^-1 2^k mod n.
  uint64_t n5[5] = {kOrder[0], kOrder[1], kOrder[2], kOrder[3], 0};
  sub_in_place(n5, nr);
  std::memcpy(x, n5, sizeof(x));
  // c = 2^(512 - k) mod n: a power of two below n, or 2^256 - n when k = 256.
  const unsigned e = 512 - k;
  if (e < 256) {
    c[e / 64] = uint64_t{1} << (e % 64);
  } else {
    uint64_t two256[5] = {0, 0, 0, 0, 1};
    sub_in_place(two256, kOrder);
    std::memcpy(c, two256, sizeof(c));
  }
  std::memset(out, 0, sizeof(*out));
  pick().scalar_mul_mont(out->words, x, c);
}

const EcFastOps kOps = {mul_base, mul, felem_inv, scalar_inv_mont, scalar_inv_vartime, mul_public};

}  // namespace

const EcFastOps* p256_fast_ops() { return &kOps; }

const char* p256_impl_name() { return pick().name; }

}  // namespace crypto
