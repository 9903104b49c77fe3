// Constant-time 1024-bit modular exponentiation in a redundant 29-bit radix with AVX2: 36 limbs
// of 29 bits (plus four zero words) per value, Montgomery radix R' = 2^1044, a 5-bit fixed
// window over a 32-entry table of 32-bit limbs.
#include <immintrin.h>

#include <cstring>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/exp_avx2_1024.h"
#include "crypto/bn/internal/exp_internal.h"
#include "crypto/bn/internal/words.h"
#include "crypto/core/isa.h"
#include "crypto/core/mem.h"

namespace crypto::internal {

namespace {

constexpr int kLimbs = 36;
constexpr int kWords = 40;  // 36 limbs and four zero words
constexpr uint64_t kMask29 = (uint64_t{1} << 29) - 1;

// The constants 1 and 2^80 in the radix.
constexpr uint64_t kOne[kWords] = {1};
constexpr uint64_t kTwo80[kWords] = {0, 0, 0x400000};

// Copies the 320 bytes of v into scratch when they cross a 4 KiB page, so the value the inner
// loop reads sits within one page.
inline const uint64_t* within_page(const uint64_t* v, uint64_t* scratch) {
  auto addr = reinterpret_cast<uintptr_t>(v);
  if ((addr % 4096) + kWords * 8 > 4096) {
    std::memcpy(scratch, v, kWords * 8);
    return scratch;
  }
  return v;
}

}  // namespace

void mont1024_to_radix29(uint64_t out[40], const uint64_t in[16]) {
  for (int i = 0; i < kLimbs; i++) {
    int bit = 29 * i;
    int word = bit / 64;
    int shift = bit % 64;
    uint64_t v = in[word] >> shift;
    if (shift > 64 - 29 && word + 1 < 16) v |= in[word + 1] << (64 - shift);
    out[i] = v & kMask29;
  }
  for (int i = kLimbs; i < kWords; i++) out[i] = 0;
}

uint64_t mont1024_from_radix29(uint64_t out[16], const uint64_t in[40]) {
  // Adds limb i shifted left by 29 i into 16 words with carries.
  uint64_t acc[17] = {0};
  for (int i = 0; i < kLimbs; i++) {
    int bit = 29 * i;
    int word = bit / 64;
    int shift = bit % 64;
    unsigned __int128 v = static_cast<unsigned __int128>(in[i]) << shift;
    uint64_t parts[3] = {static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64), 0};
    uint64_t carry = 0;
    for (int k = word; k < 17; k++) {
      uint64_t add = k - word < 3 ? parts[k - word] : 0;
      unsigned __int128 s = static_cast<unsigned __int128>(acc[k]) + add + carry;
      acc[k] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
  }
  std::memcpy(out, acc, 16 * 8);
  return acc[16];
}

CRYPTO_TARGET("avx2")
void mont1024_mul_avx2(uint64_t out[40], const uint64_t a_in[40], const uint64_t b[40],
                       const uint64_t m_in[40], uint64_t k0) {
  alignas(64) uint64_t m_copy[kWords];
  alignas(64) uint64_t a_copy[kWords];
  const uint64_t* m = within_page(m_in, m_copy);
  const uint64_t* a = within_page(a_in, a_copy);
  alignas(64) uint64_t acc[2 * kWords] = {0};
  k0 &= kMask29;
  __m256i av[9], mv[9];
  for (int g = 0; g < 9; g++) {
    av[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * g));
    mv[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 4 * g));
  }
  for (int i = 0; i < kLimbs; i++) {
    uint64_t bi = b[i];
    uint64_t y = ((acc[i] + a[0] * bi) * k0) & kMask29;
    __m256i bv = _mm256_set1_epi64x(static_cast<long long>(bi));
    __m256i yv = _mm256_set1_epi64x(static_cast<long long>(y));
    for (int g = 0; g < 9; g++) {
      auto* p = reinterpret_cast<__m256i*>(acc + i + 4 * g);
      __m256i x = _mm256_loadu_si256(p);
      x = _mm256_add_epi64(x, _mm256_mul_epu32(av[g], bv));
      x = _mm256_add_epi64(x, _mm256_mul_epu32(mv[g], yv));
      _mm256_storeu_si256(p, x);
    }
    // acc[i] is now a multiple of 2^29: move it into the next limb and drop it.
    acc[i + 1] += acc[i] >> 29;
    acc[i] = 0;
    if (i % 9 == 8) {
      // Keep every live limb small enough that the next passes cannot overflow 64 bits.
      for (int j = i + 1; j < i + 1 + kLimbs; j++) {
        acc[j + 1] += acc[j] >> 29;
        acc[j] &= kMask29;
      }
    }
  }
  for (int j = kLimbs; j < 2 * kLimbs - 1; j++) {
    acc[j + 1] += acc[j] >> 29;
    acc[j] &= kMask29;
  }
  for (int j = 0; j < kLimbs; j++) out[j] = acc[kLimbs + j];
  for (int j = kLimbs; j < kWords; j++) out[j] = 0;
  cleanse(acc, sizeof(acc));
  _mm256_zeroall();
}

CRYPTO_TARGET("avx2")
void mont1024_sqr_avx2(uint64_t out[40], const uint64_t a[40], const uint64_t m[40], uint64_t k0,
                       int count) {
  alignas(64) uint64_t t[kWords];
  std::memcpy(t, a, sizeof(t));
  for (int i = 0; i < count; i++) {
    mont1024_mul_avx2(t, t, t, m, k0);
  }
  std::memcpy(out, t, sizeof(t));
  cleanse(t, sizeof(t));
}

void mont1024_table_store_avx2(uint8_t* table, const uint64_t in[40], int power) {
  for (int g = 0; g < 9; g++) {
    auto* dst = reinterpret_cast<uint32_t*>(table + g * 512 + power * 16);
    for (int k = 0; k < 4; k++) dst[k] = static_cast<uint32_t>(in[4 * g + k]);
  }
}

CRYPTO_TARGET("avx2")
void mont1024_table_load_avx2(uint64_t out[40], const uint8_t* table, int power) {
  __m128i want = _mm_set1_epi32(power);
  for (int g = 0; g < 9; g++) {
    __m128i acc = _mm_setzero_si128();
    for (int k = 0; k < 32; k++) {
      __m128i entry = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + g * 512 + k * 16));
      __m128i mask = _mm_cmpeq_epi32(_mm_set1_epi32(k), want);
      acc = _mm_or_si128(acc, _mm_and_si128(entry, mask));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * g), _mm256_cvtepu32_epi64(acc));
  }
  for (int j = kLimbs; j < kWords; j++) out[j] = 0;
  _mm256_zeroupper();
}

void bn_mod_exp_1024_avx2(BN_ULONG* result, const BN_ULONG* base, const BN_ULONG* exponent,
                          const BN_ULONG* m, const BN_ULONG* rr, BN_ULONG k0, uint8_t* storage) {
  // Written as a plain cast so that the failure message names the expression as it reads.
  BN_CHECK((uintptr_t)storage % 64 == 0);
  uint64_t *m29, *res, *base29;
  auto* slots = reinterpret_cast<uint64_t*>(storage);
  if ((reinterpret_cast<uintptr_t>(storage) % 4096) + 320 < 4096) {
    m29 = slots;
    res = slots + kWords;
    base29 = slots + 2 * kWords;
  } else {
    res = slots;
    base29 = slots + kWords;
    m29 = slots + 2 * kWords;
  }
  uint8_t* table = storage + 960;
  // The converted rr lives where the table goes until the table is filled.
  alignas(64) uint64_t rr29[kWords];
  alignas(64) uint64_t rr2[kWords];
  mont1024_to_radix29(m29, m);
  mont1024_to_radix29(base29, base);
  mont1024_to_radix29(rr29, rr);

  // rr = 2^2048 mod m becomes (2^1044)^2 mod m: square it, then multiply by 2^80.
  mont1024_mul_avx2(rr2, rr29, rr29, m29, k0);
  mont1024_mul_avx2(rr2, rr2, kTwo80, m29, k0);
  mont1024_mul_avx2(res, rr2, kOne, m29, k0);       // Montgomery form of 1
  mont1024_mul_avx2(base29, base29, rr2, m29, k0);  // base in Montgomery form

  mont1024_table_store_avx2(table, res, 0);
  mont1024_table_store_avx2(table, base29, 1);
  mont1024_sqr_avx2(res, base29, m29, k0, 1);
  mont1024_table_store_avx2(table, res, 2);
  for (int i = 4; i < 32; i *= 2) {
    mont1024_sqr_avx2(res, res, m29, k0, 1);
    mont1024_table_store_avx2(table, res, i);
  }
  for (int i = 3; i < 32; i += 2) {
    mont1024_table_load_avx2(res, table, i - 1);
    mont1024_mul_avx2(res, res, base29, m29, k0);
    mont1024_table_store_avx2(table, res, i);
    for (int j = 2 * i; j < 32; j *= 2) {
      mont1024_sqr_avx2(res, res, m29, k0, 1);
      mont1024_table_store_avx2(table, res, j);
    }
  }

  const auto* e = reinterpret_cast<const uint8_t*>(exponent);
  mont1024_table_load_avx2(res, table, e[127] >> 3);
  for (int k = 1014; k >= 4; k -= 5) {
    mont1024_sqr_avx2(res, res, m29, k0, 5);
    int w = ((e[k / 8] | (e[k / 8 + 1] << 8)) >> (k % 8)) & 31;
    mont1024_table_load_avx2(base29, table, w);
    mont1024_mul_avx2(res, res, base29, m29, k0);
  }
  mont1024_sqr_avx2(res, res, m29, k0, 4);
  mont1024_table_load_avx2(base29, table, e[0] & 15);
  mont1024_mul_avx2(res, res, base29, m29, k0);

  // Out of Montgomery form, back to 16 words, and one masked subtraction of m.
  mont1024_mul_avx2(res, res, kOne, m29, k0);
  mont1024_from_radix29(result, res);
  BN_ULONG tmp[16];
  BN_ULONG borrow = bn_sub_words(tmp, result, m, 16);
  bn_select_words(result, 0 - borrow, result, tmp, 16);
  cleanse(tmp, sizeof(tmp));
  cleanse(rr29, sizeof(rr29));
  cleanse(rr2, sizeof(rr2));
  cleanse(storage, kExp1024Avx2StorageBytes);
}

}  // namespace crypto::internal
