// Body of the SSSE3 and AVX block routines: the message schedule runs four words at a time in
// 128-bit registers while the rounds run on general-purpose registers. Included once per
// instruction set with SHA_SIMD_TARGET and SHA_SIMD_SUFFIX defined; the compiler emits the legacy
// SSE form for "ssse3" and the VEX form for "avx". No include guard on purpose.

#define SHA_SIMD_CAT2(a, b) a##b
#define SHA_SIMD_CAT(a, b) SHA_SIMD_CAT2(a, b)

namespace crypto::internal {

SHA_SIMD_TARGET void SHA_SIMD_CAT(sha1_block_, SHA_SIMD_SUFFIX)(std::uint32_t h[5],
                                                                const std::uint8_t* data,
                                                                std::size_t num) noexcept {
  SHA_SIMD_PROLOGUE();
  alignas(16) std::uint32_t WK[80];
  const __m128i shuf = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  for (; num > 0; --num, data += 64) {
    // X holds the last four schedule vectors; the vector four groups ahead is computed while the
    // rounds of the current group run.
    __m128i X[4];
    for (int k = 0; k < 4; ++k) {
      X[k] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), shuf);
      _mm_store_si128(reinterpret_cast<__m128i*>(WK + 4 * k),
                      _mm_add_epi32(X[k], _mm_set1_epi32(static_cast<int>(kSha1K[0]))));
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#pragma GCC unroll 20
    for (int grp = 0; grp < 20; ++grp) {
      if (grp < 16) {
        const __m128i w16 = X[grp % 4], w12 = X[(grp + 1) % 4], w8 = X[(grp + 2) % 4],
                      w4 = X[(grp + 3) % 4];
        __m128i t = _mm_xor_si128(w16, _mm_alignr_epi8(w12, w16, 8));
        t = _mm_xor_si128(t, w8);
        t = _mm_xor_si128(t, _mm_srli_si128(w4, 4));
        __m128i r = _mm_or_si128(_mm_slli_epi32(t, 1), _mm_srli_epi32(t, 31));
        // Lane 3 also needs lane 0 of this very vector: w[i+3] gets rotl1(w[i]) mixed in.
        __m128i fix = _mm_slli_si128(r, 12);
        fix = _mm_or_si128(_mm_slli_epi32(fix, 1), _mm_srli_epi32(fix, 31));
        X[grp % 4] = _mm_xor_si128(r, fix);
        _mm_store_si128(
            reinterpret_cast<__m128i*>(WK + 4 * (grp + 4)),
            _mm_add_epi32(X[grp % 4], _mm_set1_epi32(static_cast<int>(kSha1K[(grp + 4) / 5]))));
      }
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) SHA1_ROUND(4 * grp + j, WK[4 * grp + j], a, b, c, d, e);
    }
    sha_feed_forward(h, a, b, c, d, e);
  }
  cleanse(WK, sizeof WK);
}

SHA_SIMD_TARGET static inline __m128i SHA_SIMD_CAT(ror32_, SHA_SIMD_SUFFIX)(__m128i x, int n) {
  return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n));
}

SHA_SIMD_TARGET static inline __m128i SHA_SIMD_CAT(sigma1_, SHA_SIMD_SUFFIX)(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(SHA_SIMD_CAT(ror32_, SHA_SIMD_SUFFIX)(x, 17),
                                     SHA_SIMD_CAT(ror32_, SHA_SIMD_SUFFIX)(x, 19)),
                       _mm_srli_epi32(x, 10));
}

SHA_SIMD_TARGET void SHA_SIMD_CAT(sha256_block_, SHA_SIMD_SUFFIX)(std::uint32_t h[8],
                                                                  const std::uint8_t* data,
                                                                  std::size_t num) noexcept {
#define ROR SHA_SIMD_CAT(ror32_, SHA_SIMD_SUFFIX)
#define sigma1 SHA_SIMD_CAT(sigma1_, SHA_SIMD_SUFFIX)
  SHA_SIMD_PROLOGUE();
  alignas(16) std::uint32_t WK[64];
  const __m128i shuf = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  for (; num > 0; --num, data += 64) {
    // X holds the last four schedule vectors; the vector four groups ahead is computed while the
    // rounds of the current group run, so the vector and scalar work overlap.
    __m128i X[4];
    for (int k = 0; k < 4; ++k) {
      X[k] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), shuf);
      _mm_store_si128(
          reinterpret_cast<__m128i*>(WK + 4 * k),
          _mm_add_epi32(X[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * k))));
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
#pragma GCC unroll 16
    for (int grp = 0; grp < 16; ++grp) {
      if (grp < 12) {
        const __m128i w16 = X[grp % 4], w12 = X[(grp + 1) % 4], w8 = X[(grp + 2) % 4],
                      w4 = X[(grp + 3) % 4];
        const __m128i s0in = _mm_alignr_epi8(w12, w16, 4);
        const __m128i s0 =
            _mm_xor_si128(_mm_xor_si128(ROR(s0in, 7), ROR(s0in, 18)), _mm_srli_epi32(s0in, 3));
        __m128i t = _mm_add_epi32(_mm_add_epi32(w16, s0), _mm_alignr_epi8(w4, w8, 4));
        // Lanes 0 and 1 take sigma1 of the previous vector's lanes 2 and 3 ...
        t = _mm_add_epi32(t, _mm_move_epi64(sigma1(_mm_shuffle_epi32(w4, 0xEE))));
        // ... lanes 2 and 3 take sigma1 of the lanes 0 and 1 just made.
        t = _mm_add_epi32(t, _mm_slli_si128(_mm_move_epi64(sigma1(_mm_shuffle_epi32(t, 0x44))), 8));
        X[grp % 4] = t;
        _mm_store_si128(
            reinterpret_cast<__m128i*>(WK + 4 * (grp + 4)),
            _mm_add_epi32(
                t, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * (grp + 4)))));
      }
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        SHA256_ROUND(WK[4 * grp + j], a, b, c, d, e, f, g, hh);
      }
    }
    sha_feed_forward(h, a, b, c, d, e, f, g, hh);
  }
  cleanse(WK, sizeof WK);
#undef ROR
#undef sigma1
}

}  // namespace crypto::internal

#undef SHA_SIMD_CAT
#undef SHA_SIMD_CAT2
