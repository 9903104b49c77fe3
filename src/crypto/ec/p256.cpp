// P-256 fast paths: picks the kernel variant per call from the capability words and adapts the
// generic point and scalar records to the kernels' packed form.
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
  void (*felem_inv)(uint64_t*, const uint64_t*);
  void (*scalar_inv_mont)(uint64_t*, const uint64_t*);
};

#define KEYSTEAD_P256_VARIANT(ns, label) \
  Variant { label, ns::point_mul_base, ns::point_mul, ns::felem_inv, ns::scalar_inv_mont }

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

void felem_inv(const EcGroup*, EcFelem* out, const EcFelem* a) {
  std::memset(out, 0, sizeof(*out));
  pick().felem_inv(out->words, a->words);
}

void scalar_inv_mont(const EcGroup*, EcScalar* out, const EcScalar* a) {
  std::memset(out, 0, sizeof(*out));
  pick().scalar_inv_mont(out->words, a->words);
}

const EcFastOps kOps = {mul_base, mul, felem_inv, scalar_inv_mont};

}  // namespace

const EcFastOps* p256_fast_ops() { return &kOps; }

const char* p256_impl_name() { return pick().name; }

}  // namespace crypto
