// Two independent constant-time modular exponentiations (1024, 1536 or 2048-bit moduli) in a
// redundant 52-bit radix with AVX-512 IFMA, for the two halves of a CRT private-key operation.
// GCC 12's AVX-512 headers initialise their "undefined" vectors from themselves, which
// -Wuninitialized reports inside the intrinsics; the values are never read.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstring>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/exp_ifma.h"
#include "crypto/bn/internal/exp_internal.h"
#include "crypto/bn/internal/words.h"
#include "crypto/core/isa.h"
#include "crypto/core/mem.h"

#define BN_TARGET_IFMA CRYPTO_TARGET("avx512f,avx512ifma,avx512vl,avx512bw,avx512dq")

namespace crypto::internal {

namespace {

constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;

struct Size {
  int digits;  // 20, 30 or 40
  int words;   // S: words per number, the digits rounded up to groups of four
};

bool size_for_bits(int bits, Size* out) {
  if (bits != 1024 && bits != 1536 && bits != 2048) return false;
  out->digits = (bits + 53) / 52;
  int registers = (out->digits * 64 + 255) / 256;
  out->words = 4 * registers;
  return true;
}

BN_TARGET_IFMA inline __m256i load4(const uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// out = a * b * 2^(-52 digits) mod m (not necessarily below m), digits in 64-bit words, numbers
// of kWords words (a multiple of four; the digits above kDigits are zero). Same scheme as the
// pair below, one register at a time: lane j of the accumulator is digit i + j while digit i of
// b is processed.
template <int kDigits, int kWords>
BN_TARGET_IFMA void mont52_mul_impl(uint64_t* out, const uint64_t* a, const uint64_t* b,
                                    const uint64_t* m, uint64_t k0) {
  constexpr int kVec = kWords / 4;
  static_assert(kWords % 4 == 0 && kWords >= kDigits && kVec * 4 < kDigits + 4);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i kv = _mm256_set1_epi64x(static_cast<long long>(k0));
  __m256i acc[kVec];
  const __m256i b0 = _mm256_set1_epi64x(static_cast<long long>(b[0]));
#pragma GCC unroll 32
  for (int v = 0; v < kVec; v++) acc[v] = _mm256_madd52lo_epu64(zero, load4(a + 4 * v), b0);
  for (int i = 0; i < kDigits; i++) {
    const __m256i bi = _mm256_set1_epi64x(static_cast<long long>(b[i]));
    const __m256i bn =
        i + 1 < kDigits ? _mm256_set1_epi64x(static_cast<long long>(b[i + 1])) : zero;
    const __m256i t = _mm256_broadcastq_epi64(_mm256_castsi256_si128(acc[0]));
    const __m256i y = _mm256_madd52lo_epu64(zero, t, kv);
    __m256i z = _mm256_madd52lo_epu64(acc[0], load4(m), y);
    const __m256i carry = _mm256_srli_epi64(z, 52);
#pragma GCC unroll 32
    for (int v = 0; v < kVec; v++) {
      const __m256i av = load4(a + 4 * v);
      __m256i h = _mm256_madd52lo_epu64(_mm256_madd52hi_epu64(zero, av, bi), av, bn);
      h = _mm256_madd52hi_epu64(h, load4(m + 4 * v), y);
      if (v == 0) h = _mm256_mask_add_epi64(h, 1, h, carry);
      // acc[v + 1] is read before it is replaced.
      const __m256i z_next =
          v + 1 < kVec ? _mm256_madd52lo_epu64(acc[v + 1], load4(m + 4 * v + 4), y) : zero;
      acc[v] = _mm256_add_epi64(_mm256_alignr_epi64(z_next, z, 1), h);
      z = z_next;
    }
  }
  alignas(32) uint64_t res[kWords];
#pragma GCC unroll 32
  for (int v = 0; v < kVec; v++) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(res + 4 * v), acc[v]);
  }
  // Normalise the digits to 52 bits; the value fits in kDigits digits.
  for (int j = 0; j + 1 < kDigits; j++) {
    res[j + 1] += res[j] >> 52;
    res[j] &= kMask52;
  }
  std::memcpy(out, res, kDigits * 8);
  cleanse(res, sizeof(res));
}

// Both products of a pair in one loop, so the two dependency chains overlap. Number 0 uses
// m[0 ..] and k0[0], number 1 m[S ..] and k0[1]. Four-lane registers hold the accumulator (lane j
// = digit i + j while digit i of b is processed). Everything that does not depend on the
// reduction digit y is summed beside the chain: hi(a * b_i) and lo(a * b_(i+1)) land on the same
// lane after the one-lane shift, so the chain per digit is only broadcast, y, lo(m * y), shift
// and add.
template <int kDigits, int kWords>
BN_TARGET_IFMA void mont52_mul2_impl(uint64_t* out, const uint64_t* a, const uint64_t* b,
                                     const uint64_t* m, const uint64_t* k0) {
  constexpr int kVec = kWords / 4;
  static_assert(kWords % 4 == 0 && kWords >= kDigits && kVec * 4 < kDigits + 4);
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc[2][kVec];
  __m256i kv[2];
#pragma GCC unroll 2
  for (int k = 0; k < 2; k++) {
    kv[k] = _mm256_set1_epi64x(static_cast<long long>(k0[k]));
    const __m256i b0 = _mm256_set1_epi64x(static_cast<long long>(b[k * kWords]));
#pragma GCC unroll 16
    for (int v = 0; v < kVec; v++) {
      acc[k][v] = _mm256_madd52lo_epu64(zero, load4(a + k * kWords + 4 * v), b0);
    }
  }
  for (int i = 0; i < kDigits; i++) {
#pragma GCC unroll 2
    for (int k = 0; k < 2; k++) {
      const uint64_t* ak = a + k * kWords;
      const uint64_t* mk = m + k * kWords;
      const __m256i bi = _mm256_set1_epi64x(static_cast<long long>(b[k * kWords + i]));
      const __m256i bn = i + 1 < kDigits
                             ? _mm256_set1_epi64x(static_cast<long long>(b[k * kWords + i + 1]))
                             : zero;
      // y = digit i * k0 mod 2^52 (the product unit only reads the low 52 bits of digit i).
      const __m256i t = _mm256_broadcastq_epi64(_mm256_castsi256_si128(acc[k][0]));
      const __m256i y = _mm256_madd52lo_epu64(zero, t, kv[k]);
      __m256i z[kVec], h[kVec];
#pragma GCC unroll 16
      for (int v = 0; v < kVec; v++) {
        const __m256i av = load4(ak + 4 * v);
        const __m256i mv = load4(mk + 4 * v);
        h[v] = _mm256_madd52lo_epu64(_mm256_madd52hi_epu64(zero, av, bi), av, bn);
        h[v] = _mm256_madd52hi_epu64(h[v], mv, y);
        z[v] = _mm256_madd52lo_epu64(acc[k][v], mv, y);
      }
      // Lane 0 of z is now a multiple of 2^52; its carry joins the next digit.
      h[0] = _mm256_mask_add_epi64(h[0], 1, h[0], _mm256_srli_epi64(z[0], 52));
#pragma GCC unroll 16
      for (int v = 0; v < kVec; v++) {
        const __m256i next = v + 1 < kVec ? z[v + 1] : zero;
        acc[k][v] = _mm256_add_epi64(_mm256_alignr_epi64(next, z[v], 1), h[v]);
      }
    }
  }
  alignas(32) uint64_t res[kWords];
  for (int k = 0; k < 2; k++) {
#pragma GCC unroll 16
    for (int v = 0; v < kVec; v++)
      _mm256_store_si256(reinterpret_cast<__m256i*>(res + 4 * v), acc[k][v]);
    // Normalise the digits to 52 bits; the value fits in kDigits digits.
    for (int j = 0; j + 1 < kDigits; j++) {
      res[j + 1] += res[j] >> 52;
      res[j] &= kMask52;
    }
    std::memcpy(out + k * kWords, res, kDigits * 8);
  }
  cleanse(res, sizeof(res));
}

}  // namespace

BN_TARGET_IFMA void mont52_mul_1024(uint64_t* out, const uint64_t* a, const uint64_t* b,
                                    const uint64_t* m, uint64_t k0) {
  mont52_mul_impl<20, 20>(out, a, b, m, k0);
}
BN_TARGET_IFMA void mont52_mul_1536(uint64_t* out, const uint64_t* a, const uint64_t* b,
                                    const uint64_t* m, uint64_t k0) {
  mont52_mul_impl<30, 32>(out, a, b, m, k0);
}
BN_TARGET_IFMA void mont52_mul_2048(uint64_t* out, const uint64_t* a, const uint64_t* b,
                                    const uint64_t* m, uint64_t k0) {
  mont52_mul_impl<40, 40>(out, a, b, m, k0);
}

namespace {

using MulFn = void (*)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t);

MulFn single_for(int digits) {
  switch (digits) {
    case 20:
      return mont52_mul_1024;
    case 30:
      return mont52_mul_1536;
    default:
      return mont52_mul_2048;
  }
}

// Both numbers of a pair (S words each), each against its own modulus and k0.
BN_TARGET_IFMA void mont52_mul2(uint64_t* out, const uint64_t* a, const uint64_t* b,
                                const uint64_t* m, const uint64_t* k0, const Size& size) {
  switch (size.digits) {
    case 20:
      mont52_mul2_impl<20, 20>(out, a, b, m, k0);
      break;
    case 30:
      mont52_mul2_impl<30, 32>(out, a, b, m, k0);
      break;
    default:
      mont52_mul2_impl<40, 40>(out, a, b, m, k0);
      break;
  }
}

// out = (first number of pair index0, second number of pair index1), reading every pair.
template <int kWords>
BN_TARGET_IFMA void mont52_select2_impl(uint64_t* out, const uint64_t* table, uint64_t index0,
                                        uint64_t index1) {
  constexpr int vecs = kWords / 4;
  const __m256i want0 = _mm256_set1_epi64x(static_cast<long long>(index0));
  const __m256i want1 = _mm256_set1_epi64x(static_cast<long long>(index1));
  __m256i acc[2 * vecs];
#pragma GCC unroll 32
  for (int v = 0; v < 2 * vecs; v++) acc[v] = _mm256_setzero_si256();
  for (int k = 0; k < 32; k++) {
    const __m256i kv = _mm256_set1_epi64x(k);
    const __m256i mask0 = _mm256_cmpeq_epi64(kv, want0);
    const __m256i mask1 = _mm256_cmpeq_epi64(kv, want1);
    const uint64_t* pair = table + static_cast<size_t>(k) * 2 * kWords;
#pragma GCC unroll 16
    for (int v = 0; v < vecs; v++) {
      acc[v] = _mm256_or_si256(acc[v], _mm256_and_si256(load4(pair + 4 * v), mask0));
      acc[vecs + v] =
          _mm256_or_si256(acc[vecs + v], _mm256_and_si256(load4(pair + kWords + 4 * v), mask1));
    }
  }
#pragma GCC unroll 32
  for (int v = 0; v < 2 * vecs; v++) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * v), acc[v]);
  }
}

BN_TARGET_IFMA void mont52_select2(uint64_t* out, const uint64_t* table, uint64_t index0,
                                   uint64_t index1, const Size& size) {
  switch (size.digits) {
    case 20:
      mont52_select2_impl<20>(out, table, index0, index1);
      break;
    case 30:
      mont52_select2_impl<32>(out, table, index0, index1);
      break;
    default:
      mont52_select2_impl<40>(out, table, index0, index1);
      break;
  }
}

}  // namespace

void mont52_mul2_1024(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                      const uint64_t* k0) {
  Size size;
  size_for_bits(1024, &size);
  mont52_mul2(out, a, b, m, k0, size);
}
void mont52_mul2_1536(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                      const uint64_t* k0) {
  Size size;
  size_for_bits(1536, &size);
  mont52_mul2(out, a, b, m, k0, size);
}
void mont52_mul2_2048(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                      const uint64_t* k0) {
  Size size;
  size_for_bits(2048, &size);
  mont52_mul2(out, a, b, m, k0, size);
}

void mont52_select2_1024(uint64_t* out, const uint64_t* table, uint64_t index0, uint64_t index1) {
  Size size;
  size_for_bits(1024, &size);
  mont52_select2(out, table, index0, index1, size);
}
void mont52_select2_1536(uint64_t* out, const uint64_t* table, uint64_t index0, uint64_t index1) {
  Size size;
  size_for_bits(1536, &size);
  mont52_select2(out, table, index0, index1, size);
}
void mont52_select2_2048(uint64_t* out, const uint64_t* table, uint64_t index0, uint64_t index1) {
  Size size;
  size_for_bits(2048, &size);
  mont52_select2(out, table, index0, index1, size);
}

void bn_to_radix52(uint64_t* out, size_t out_len, const BN_ULONG* in, int in_bits) {
  BN_CHECK(out != nullptr && in != nullptr);
  size_t digits = static_cast<size_t>(in_bits + 51) / 52;
  BN_CHECK(out_len >= digits);
  size_t in_words = static_cast<size_t>(in_bits + 63) / 64;
  for (size_t d = 0; d < digits; d++) {
    size_t bit = 52 * d;
    size_t word = bit / 64;
    unsigned shift = static_cast<unsigned>(bit % 64);
    uint64_t v = in[word] >> shift;
    if (shift > 12 && word + 1 < in_words) v |= in[word + 1] << (64 - shift);
    out[d] = v & kMask52;
  }
  for (size_t d = digits; d < out_len; d++) out[d] = 0;
}

void bn_from_radix52(BN_ULONG* out, size_t out_words, const uint64_t* in, size_t digits) {
  for (size_t i = 0; i < out_words; i++) out[i] = 0;
  for (size_t d = 0; d < digits; d++) {
    size_t bit = 52 * d;
    size_t word = bit / 64;
    unsigned shift = static_cast<unsigned>(bit % 64);
    if (word < out_words) out[word] |= in[d] << shift;
    if (shift > 12 && word + 1 < out_words) out[word + 1] |= in[d] >> (64 - shift);
  }
}

int bn_mod_exp2_ifma_core(uint64_t* out, const uint64_t* base, const BN_ULONG* const exps[2],
                          const uint64_t* m, const uint64_t* rr, const uint64_t k0[2], int bits) {
  Size size;
  if (!size_for_bits(bits, &size)) return 0;
  size_t s = static_cast<size_t>(size.words);
  size_t pair = 2 * s;
  size_t exp_words = static_cast<size_t>(bits) / 64;
  size_t bytes = (2 + 32) * pair * 8 + 2 * (exp_words + 1) * 8 + 64;
  auto* alloc = static_cast<uint8_t*>(mem_zalloc(bytes));
  if (alloc == nullptr) return 0;
  auto addr = reinterpret_cast<uintptr_t>(alloc);
  auto* work = reinterpret_cast<uint64_t*>(addr + ((64 - 1) & (0 - addr)));
  uint64_t* y = work;
  uint64_t* x = y + pair;
  uint64_t* table = x + pair;
  uint64_t* e0 = table + 32 * pair;
  uint64_t* e1 = e0 + exp_words + 1;
  std::memcpy(e0, exps[0], exp_words * 8);
  std::memcpy(e1, exps[1], exp_words * 8);
  const uint64_t* e[2] = {e0, e1};

  for (size_t j = 0; j < pair; j++) x[j] = 0;
  x[0] = 1;
  x[s] = 1;
  mont52_mul2(table, x, rr, m, k0, size);            // Montgomery form of 1
  mont52_mul2(table + pair, base, rr, m, k0, size);  // base in Montgomery form
  for (size_t i = 1; i < 16; i++) {
    mont52_mul2(table + 2 * i * pair, table + i * pair, table + i * pair, m, k0, size);
    mont52_mul2(table + (2 * i + 1) * pair, table + 2 * i * pair, table + pair, m, k0, size);
  }

  int rem = bits % 5;
  BN_CHECK(rem == 4 || rem == 1 || rem == 3);
  int bit = bits - rem;
  uint64_t idx[2];
  for (int k = 0; k < 2; k++) idx[k] = e[k][bit / 64] >> (bit % 64);
  mont52_select2(y, table, idx[0], idx[1], size);
  for (bit -= 5; bit >= 0; bit -= 5) {
    for (int k = 0; k < 2; k++) {
      uint64_t v = e[k][bit / 64] >> (bit % 64);
      if (bit % 64 > 59) v ^= e[k][bit / 64 + 1] << (64 - bit % 64);
      idx[k] = v & 31;
    }
    mont52_select2(x, table, idx[0], idx[1], size);
    for (int sq = 0; sq < 5; sq++) mont52_mul2(y, y, y, m, k0, size);
    mont52_mul2(y, y, x, m, k0, size);
  }
  // Out of Montgomery form: multiply by 1.
  for (size_t j = 0; j < pair; j++) x[j] = 0;
  x[0] = 1;
  x[s] = 1;
  mont52_mul2(out, y, x, m, k0, size);
  mem_free(alloc);  // zeroed before release
  return 1;
}

int bn_mod_exp2_ifma(BN_ULONG* result1, const BN_ULONG* base1, const BN_ULONG* exp1,
                     const BN_ULONG* m1, const BN_ULONG* rr1, BN_ULONG k0_1, BN_ULONG* result2,
                     const BN_ULONG* base2, const BN_ULONG* exp2, const BN_ULONG* m2,
                     const BN_ULONG* rr2, BN_ULONG k0_2, int bits) {
  Size size;
  if (!size_for_bits(bits, &size)) return 0;
  size_t s = static_cast<size_t>(size.words);
  size_t bytes = 7 * s * 8 + 64;
  auto* alloc = static_cast<uint8_t*>(mem_zalloc(bytes));
  if (alloc == nullptr) return 0;
  auto addr = reinterpret_cast<uintptr_t>(alloc);
  auto* slots = reinterpret_cast<uint64_t*>(addr + ((64 - 1) & (0 - addr)));
  uint64_t* base = slots;  // base1, base2
  uint64_t* m = slots + 2 * s;
  uint64_t* rr = slots + 4 * s;
  uint64_t* coeff = slots + 6 * s;
  bn_to_radix52(base, s, base1, bits);
  bn_to_radix52(base + s, s, base2, bits);
  bn_to_radix52(m, s, m1, bits);
  bn_to_radix52(m + s, s, m2, bits);
  bn_to_radix52(rr, s, rr1, bits);
  bn_to_radix52(rr + s, s, rr2, bits);
  for (size_t j = 0; j < s; j++) coeff[j] = 0;

  // 2^(2 bits) mod m becomes R'^2 mod m for R' = 2^(52 digits): square, then multiply by
  // 2^(4 (52 digits - bits)).
  int coeff_pow = 4 * (52 * size.digits - bits);
  coeff[coeff_pow / 52] = uint64_t{1} << (coeff_pow % 52);
  MulFn mul = single_for(size.digits);
  mul(rr, rr, rr, m, k0_1);
  mul(rr, rr, coeff, m, k0_1);
  mul(rr + s, rr + s, rr + s, m + s, k0_2);
  mul(rr + s, rr + s, coeff, m + s, k0_2);

  const uint64_t k0[2] = {k0_1, k0_2};
  const BN_ULONG* exps[2] = {exp1, exp2};
  int ret = bn_mod_exp2_ifma_core(rr, base, exps, m, rr, k0, bits);
  if (ret) {
    size_t words = static_cast<size_t>(bits) / 64;
    bn_from_radix52(result1, words, rr, static_cast<size_t>(size.digits));
    bn_from_radix52(result2, words, rr + s, static_cast<size_t>(size.digits));
    auto* scratch = reinterpret_cast<BN_ULONG*>(slots);
    bn_reduce_once_in_place(result1, 0, m1, scratch, words);
    bn_reduce_once_in_place(result2, 0, m2, scratch, words);
  }
  mem_free(alloc);
  return ret;
}

}  // namespace crypto::internal
