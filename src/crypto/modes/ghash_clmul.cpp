// Carry-less multiplication GHASH: PCLMULQDQ + SSSE3 (word 1 bits 1 and 9), 4 blocks per
// reduction; and the AVX form (word 1 bits 28 and 22), 8 blocks per reduction, whose table of
// H^1..H^8 also serves the stitched AES-GCM routines. Tables: three entries per pair of powers
// (the two powers, times x, then their Karatsuba half-sums).

#include <cstring>

#include "crypto/modes/internal/clmul_inl.h"
#include "crypto/modes/internal/ghash_impl.h"

namespace crypto {

using namespace clmul;

namespace {

// Powers H^1..H^n (n even) with their half-sums: 3 n / 2 entries; the rest stays zero.
CRYPTO_TARGET("pclmul,ssse3")
inline void init_powers(GhashEntry Htable[16], const std::uint8_t H[16], int n) {
  std::memset(Htable, 0, sizeof(GhashEntry) * 16);
  __m128i* t = reinterpret_cast<__m128i*>(Htable);
  __m128i v = bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H)));
  const __m128i h1 = twist(v);
  __m128i prev = h1;
  for (int k = 1; k <= n; k++) {
    const __m128i hk = k == 1 ? h1 : twist(v = mul(v, h1));
    _mm_storeu_si128(t + power_entry(k), hk);
    if (k % 2 == 0)
      _mm_storeu_si128(t + half_sum_entry(k), _mm_unpacklo_epi64(half_sum(prev), half_sum(hk)));
    prev = hk;
  }
}

CRYPTO_TARGET("pclmul,ssse3") inline __m128i load_block(const std::uint8_t* p) {
  return bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// N blocks summed against H^N..H^1 and reduced once.
template <int N>
CRYPTO_TARGET("pclmul,ssse3")
inline __m128i aggregate(__m128i acc, const __m128i* t, const std::uint8_t* in) {
  Acc a;
  kacc_power(&a, _mm_xor_si128(acc, load_block(in)), t, N, true);
#pragma GCC unroll 8
  for (int k = 1; k < N; k++) kacc_power(&a, load_block(in + 16 * k), t, N - k, false);
  return karatsuba_reduce(a);
}

}  // namespace

CRYPTO_TARGET("pclmul,ssse3")
void ghash_clmul_init(GhashEntry Htable[16], const std::uint8_t H[16]) {
  init_powers(Htable, H, 4);
}

CRYPTO_TARGET("pclmul,ssse3")
void ghash_clmul_mult(std::uint8_t Xi[16], const GhashEntry Htable[16]) {
  const __m128i* t = reinterpret_cast<const __m128i*>(Htable);
  Acc a;
  kacc_power(&a, load_block(Xi), t, 1, true);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Xi), bswap128(karatsuba_reduce(a)));
}

CRYPTO_TARGET("pclmul,ssse3")
void ghash_clmul_blocks(std::uint8_t Xi[16], const GhashEntry Htable[16], const std::uint8_t* in,
                        std::size_t len) {
  const __m128i* t = reinterpret_cast<const __m128i*>(Htable);
  __m128i acc = load_block(Xi);
  for (; len >= 64; in += 64, len -= 64) acc = aggregate<4>(acc, t, in);
  if (len >= 32) {
    acc = aggregate<2>(acc, t, in);
    in += 32;
    len -= 32;
  }
  if (len >= 16) acc = aggregate<1>(acc, t, in);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Xi), bswap128(acc));
}

CRYPTO_TARGET("pclmul,avx")
void ghash_avx_init(GhashEntry Htable[16], const std::uint8_t H[16]) { init_powers(Htable, H, 8); }

void ghash_avx_mult(std::uint8_t Xi[16], const GhashEntry Htable[16]) {
  ghash_clmul_mult(Xi, Htable);
}

CRYPTO_TARGET("pclmul,avx")
void ghash_avx_blocks(std::uint8_t Xi[16], const GhashEntry Htable[16], const std::uint8_t* in,
                      std::size_t len) {
  const __m128i* t = reinterpret_cast<const __m128i*>(Htable);
  __m128i acc = load_block(Xi);
  for (; len >= 128; in += 128, len -= 128) acc = aggregate<8>(acc, t, in);
  for (; len >= 16; in += 16, len -= 16) acc = aggregate<1>(acc, t, in);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Xi), bswap128(acc));
}

}  // namespace crypto
