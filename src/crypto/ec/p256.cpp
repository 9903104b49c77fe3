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
  // The table scans take their AVX2 form on the AVX2 bit alone (the capability code clears it
  // when the operating system does not keep the vector state).
  const bool avx2 = cpu_has_avx2();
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

constexpr uint64_t kOrder[4] = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff,
                                0xffffffff00000000};

template <int N>
bool is_zero(const uint64_t (&x)[N]) {
  uint64_t acc = 0;
  for (uint64_t w : x) acc |= w;
  return acc == 0;
}

// x -= y over N words (y zero-extended); returns the borrow.
template <int N, int M>
unsigned char sub_in_place(uint64_t (&x)[N], const uint64_t (&y)[M]) {
  unsigned char borrow = 0;
  for (int i = 0; i < N; i++) {
    unsigned long long d;
    borrow = _subborrow_u64(borrow, x[i], i < M ? y[i] : 0, &d);
    x[i] = d;
  }
  return borrow;
}

template <int N, int M>
void add_in_place(uint64_t (&x)[N], const uint64_t (&y)[M]) {
  unsigned char carry = 0;
  for (int i = 0; i < N; i++) {
    unsigned long long d;
    carry = _addcarry_u64(carry, x[i], i < M ? y[i] : 0, &d);
    x[i] = d;
  }
}

template <int N, int M>
bool greater_or_equal(const uint64_t (&x)[N], const uint64_t (&y)[M]) {
  for (int i = (N > M ? N : M) - 1; i >= 0; i--) {
    const uint64_t xi = i < N ? x[i] : 0;
    const uint64_t yi = i < M ? y[i] : 0;
    if (xi != yi) return xi > yi;
  }
  return true;
}

template <int N>
void shr_small(uint64_t (&x)[N], unsigned j) {
  for (int i = 0; i + 1 < N; i++) x[i] = (x[i] >> j) | (x[i + 1] << (64 - j));
  x[N - 1] >>= j;
}

// Strips up to 27 trailing zero bits of v (a shift-and-subtract pass takes at most that many at
// once; the next pass continues), halving x modulo m once per bit.
void strip_twos(uint64_t (&v)[4], uint64_t (&x)[5], const uint64_t (&m)[4]) {
  unsigned zeros = 0;
  while (zeros < 27 && ((v[0] >> zeros) & 1) == 0) zeros++;
  if (zeros == 0) return;
  shr_small(v, zeros);
  for (unsigned i = 0; i < zeros; i++) {
    if (x[0] & 1) add_in_place(x, m);
    shr_small(x, 1);
  }
}

}  // namespace

int p256_mod_inverse_vartime(uint64_t out[4], const uint64_t a[4], const uint64_t m[4]) {
  // Invariants: b = x a and r = -y a (mod m).
  uint64_t b[4], r[4], mm[4], x[5] = {1}, y[5] = {0};
  std::memcpy(b, a, sizeof(b));
  std::memcpy(r, m, sizeof(r));
  std::memcpy(mm, m, sizeof(mm));
  while (!is_zero(b)) {
    strip_twos(b, x, mm);
    strip_twos(r, y, mm);
    if (greater_or_equal(b, r)) {
      sub_in_place(b, r);
      add_in_place(x, y);
    } else {
      sub_in_place(r, b);
      add_in_place(y, x);
    }
  }
  const uint64_t one[4] = {1, 0, 0, 0};
  if (std::memcmp(r, one, sizeof(r)) != 0) return 0;  // no inverse (a = 0 and a = m included)
  while (greater_or_equal(y, mm)) sub_in_place(y, mm);
  sub_in_place(mm, y);
  std::memcpy(out, mm, sizeof(mm));
  return 1;
}

namespace {

// a^-1 R mod n for a public plain scalar; 0 (nothing recorded) for a = 0. With AVX the
// shift-and-subtract inversion and one Montgomery product by R^2; without it the generic route
// (enter Montgomery form, constant-time inversion), which gives the same value.
int scalar_inv_vartime(const EcGroup* g, EcScalar* out, const EcScalar* a) {
  if ((a->words[0] | a->words[1] | a->words[2] | a->words[3]) == 0) return 0;
  std::memset(out, 0, sizeof(*out));
  if (!cpu_has_avx()) {
    uint64_t am[4];
    pick().scalar_mul_mont(am, a->words, g->order->RR.d);
    pick().scalar_inv_mont(out->words, am);
    return 1;
  }
  uint64_t inv[4];
  if (!p256_mod_inverse_vartime(inv, a->words, kOrder)) return 0;
  pick().scalar_mul_mont(out->words, inv, g->order->RR.d);
  return 1;
}

const EcFastOps kOps = {mul_base, mul, felem_inv, scalar_inv_mont, scalar_inv_vartime, mul_public};

}  // namespace

const EcFastOps* p256_fast_ops() { return &kOps; }

const char* p256_impl_name() { return pick().name; }

}  // namespace crypto
