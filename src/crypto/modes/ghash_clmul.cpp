// Carry-less multiplication GHASH: PCLMULQDQ + SSSE3 (word 1 bits 1 and 9), 4 blocks per
// reduction; and the AVX form (word 1 bits 28 and 22), 8 blocks per reduction, whose table of
// H^1..H^16 also serves the stitched AES-GCM routines.

#include <cstring>

#include "crypto/modes/internal/clmul_inl.h"
#include "crypto/modes/internal/ghash_impl.h"

namespace crypto {

using namespace clmul;

namespace {

CRYPTO_TARGET("pclmul,ssse3")
inline void init_powers(GhashEntry Htable[16], const std::uint8_t H[16], int n) {
  __m128i* t = reinterpret_cast<__m128i*>(Htable);
  __m128i v = bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H)));
  __m128i h1 = twist(v);
  _mm_storeu_si128(t, h1);
  for (int k = 1; k < n; k++) {
    v = mul(v, h1);
    _mm_storeu_si128(t + k, twist(v));
  }
}

template <int N>
CRYPTO_TARGET("pclmul,ssse3")
inline void blocks_n(std::uint8_t Xi[16], const GhashEntry Htable[16], const std::uint8_t* in,
                     std::size_t len) {
  const __m128i* t = reinterpret_cast<const __m128i*>(Htable);
  __m128i acc = bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Xi)));
  while (len >= 16 * N) {
    Acc a;
    __m128i x0 =
        _mm_xor_si128(acc, bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))));
    acc_first(&a, x0, _mm_loadu_si128(t + (N - 1)));
    for (int k = 1; k < N; k++)
      acc_add(&a, bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k))),
              _mm_loadu_si128(t + (N - 1 - k)));
    acc = reduce(a);
    in += 16 * N;
    len -= 16 * N;
  }
  while (len >= 16) {
    acc = mul(_mm_xor_si128(acc, bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)))),
              _mm_loadu_si128(t + (0)));
    in += 16;
    len -= 16;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Xi), bswap128(acc));
}

}  // namespace

CRYPTO_TARGET("pclmul,ssse3")
void ghash_clmul_init(GhashEntry Htable[16], const std::uint8_t H[16]) {
  std::memset(Htable, 0, sizeof(GhashEntry) * 16);
  init_powers(Htable, H, 4);
}

CRYPTO_TARGET("pclmul,ssse3")
void ghash_clmul_mult(std::uint8_t Xi[16], const GhashEntry Htable[16]) {
  const __m128i* t = reinterpret_cast<const __m128i*>(Htable);
  __m128i x = bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Xi)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Xi), bswap128(mul(x, _mm_loadu_si128(t + (0)))));
}

CRYPTO_TARGET("pclmul,ssse3")
void ghash_clmul_blocks(std::uint8_t Xi[16], const GhashEntry Htable[16], const std::uint8_t* in,
                        std::size_t len) {
  blocks_n<4>(Xi, Htable, in, len);
}

CRYPTO_TARGET("pclmul,avx")
void ghash_avx_init(GhashEntry Htable[16], const std::uint8_t H[16]) { init_powers(Htable, H, 16); }

void ghash_avx_mult(std::uint8_t Xi[16], const GhashEntry Htable[16]) {
  ghash_clmul_mult(Xi, Htable);
}

CRYPTO_TARGET("pclmul,avx")
void ghash_avx_blocks(std::uint8_t Xi[16], const GhashEntry Htable[16], const std::uint8_t* in,
                      std::size_t len) {
  blocks_n<8>(Xi, Htable, in, len);
}

}  // namespace crypto
