// Stitched AES-GCM (AES-NI, AVX, PCLMULQDQ, MOVBE): counter-mode AES six blocks at a time
// interleaved with GHASH of six blocks, so the AES and carry-less multiply units work side by
// side. Reads the AVX GHASH table (H^1..H^8 with half-sums) and the AES-NI key schedule, and
// consumes whole multiples of 96 bytes.

#include <immintrin.h>

#include "crypto/core/isa.h"
#include "crypto/modes/internal/clmul_inl.h"
#include "crypto/modes/internal/ghash_impl.h"

namespace crypto {

namespace {

#define GCM_TARGET CRYPTO_TARGET("aes,pclmul,avx,movbe")

constexpr std::size_t kChunk = 96;  // six blocks

GCM_TARGET inline __m128i load128(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Six counter blocks from the byte-reversed counter block (its low 32-bit lane is the counter,
// so the addition wraps modulo 2^32 without touching the nonce), advanced by six.
GCM_TARGET inline void counter_blocks(__m128i x[6], __m128i* cnt, __m128i rk0) {
  const __m128i one = _mm_setr_epi32(1, 0, 0, 0);
#pragma GCC unroll 6
  for (int k = 0; k < 6; k++) {
    x[k] = _mm_xor_si128(clmul::bswap128(*cnt), rk0);
    *cnt = _mm_add_epi32(*cnt, one);
  }
}

GCM_TARGET inline void finish_and_store(__m128i x[6], __m128i last, const std::uint8_t* in,
                                        std::uint8_t* out) {
#pragma GCC unroll 6
  for (int k = 0; k < 6; k++) {
    x[k] = _mm_aesenclast_si128(x[k], last);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k),
                     _mm_xor_si128(load128(in + 16 * k), x[k]));
  }
}

// Six blocks of counter mode, nothing hashed: primes encryption.
template <unsigned kRounds>
GCM_TARGET inline void aes_ctr32_6x_core(const __m128i* rk, __m128i* cnt, const std::uint8_t* in,
                                         std::uint8_t* out) {
  __m128i x[6];
  counter_blocks(x, cnt, _mm_loadu_si128(rk));
#pragma GCC unroll 14
  for (unsigned r = 1; r <= kRounds; r++) {
    const __m128i k = _mm_loadu_si128(rk + r);
#pragma GCC unroll 6
    for (int b = 0; b < 6; b++) x[b] = _mm_aesenc_si128(x[b], k);
  }
  finish_and_store(x, _mm_loadu_si128(rk + kRounds + 1), in, out);
}

// GHASH of six blocks at src into acc: block j times H^(6 - j), one block beside each of the
// first six AES rounds when kEnc (the reduction follows), all at once otherwise.
// kRounds is the count of middle rounds (9, 11 or 13).
template <unsigned kRounds, bool kEnc>
GCM_TARGET __attribute__((always_inline)) inline void stitched_pass(
    const __m128i* rk, const __m128i* tbl, __m128i* cnt, __m128i* acc, const std::uint8_t* enc_in,
    std::uint8_t* enc_out, const std::uint8_t* src) {
  __m128i x[6];
  if constexpr (kEnc) counter_blocks(x, cnt, _mm_loadu_si128(rk));
  clmul::Acc a;
#pragma GCC unroll 14
  for (unsigned r = 1; r <= kRounds; r++) {
    if constexpr (kEnc) {
      const __m128i k = _mm_loadu_si128(rk + r);
#pragma GCC unroll 6
      for (int b = 0; b < 6; b++) x[b] = _mm_aesenc_si128(x[b], k);
    }
    if (r <= 6) {
      const int j = int(r) - 1;
      __m128i h = clmul::bswap128(load128(src + 16 * j));
      if (j == 0) h = _mm_xor_si128(h, *acc);
      clmul::kacc_power(&a, h, tbl, 6 - j, j == 0);
    }
    if (r == 7) *acc = clmul::karatsuba_reduce(a);
  }
  if constexpr (kEnc) finish_and_store(x, _mm_loadu_si128(rk + kRounds + 1), enc_in, enc_out);
}

// Counter mode over chunk i and GHASH of a chunk already in memory, per iteration: for
// encryption the ciphertext written two iterations before, for decryption the ciphertext being
// decrypted (read before it is overwritten when working in place).
template <unsigned kRounds, bool kEncrypt>
GCM_TARGET std::size_t aes_gcm_stitched_core(const std::uint8_t* in, std::uint8_t* out,
                                             std::size_t chunks, const AesKey* key,
                                             std::uint8_t Yi[16], const GhashEntry Htable[16],
                                             std::uint8_t Xi[16]) {
  const __m128i* tbl = reinterpret_cast<const __m128i*>(Htable);
  const __m128i* rk = reinterpret_cast<const __m128i*>(key->round_keys);
  const std::uint32_t ctr = load_be32(Yi + 12);
  __m128i cnt = clmul::bswap128(load128(Yi));
  __m128i acc = clmul::bswap128(load128(Xi));
  if constexpr (kEncrypt) {
    aes_ctr32_6x_core<kRounds>(rk, &cnt, in, out);
    aes_ctr32_6x_core<kRounds>(rk, &cnt, in + kChunk, out + kChunk);
    for (std::size_t i = 2; i < chunks; i++)
      stitched_pass<kRounds, true>(rk, tbl, &cnt, &acc, in + kChunk * i, out + kChunk * i,
                                   out + kChunk * (i - 2));
    stitched_pass<kRounds, false>(rk, tbl, &cnt, &acc, nullptr, nullptr,
                                  out + kChunk * (chunks - 2));
    stitched_pass<kRounds, false>(rk, tbl, &cnt, &acc, nullptr, nullptr,
                                  out + kChunk * (chunks - 1));
  } else {
    for (std::size_t i = 0; i < chunks; i++)
      stitched_pass<kRounds, true>(rk, tbl, &cnt, &acc, in + kChunk * i, out + kChunk * i,
                                   in + kChunk * i);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Xi), clmul::bswap128(acc));
  store_be32(Yi + 12, ctr + std::uint32_t(6 * chunks));
  return chunks * kChunk;
}

template <bool kEncrypt>
std::size_t stitched(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AesKey* key,
                     std::uint8_t Yi[16], const GhashEntry Htable[16], std::uint8_t Xi[16]) {
  // Encryption runs two chunks ahead of its hashing, so it wants three chunks to pay off.
  if (kEncrypt ? len < 288 : len < 96) return 0;
  const std::size_t chunks = len / kChunk;
  switch (key->rounds) {
    case 9:
      return aes_gcm_stitched_core<9, kEncrypt>(in, out, chunks, key, Yi, Htable, Xi);
    case 11:
      return aes_gcm_stitched_core<11, kEncrypt>(in, out, chunks, key, Yi, Htable, Xi);
    default:
      return aes_gcm_stitched_core<13, kEncrypt>(in, out, chunks, key, Yi, Htable, Xi);
  }
}

#undef GCM_TARGET

}  // namespace

std::size_t aes_gcm_stitched_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len,
                                     const AesKey* key, std::uint8_t Yi[16],
                                     const GhashEntry Htable[16], std::uint8_t Xi[16]) {
  return stitched<true>(in, out, len, key, Yi, Htable, Xi);
}

std::size_t aes_gcm_stitched_decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len,
                                     const AesKey* key, std::uint8_t Yi[16],
                                     const GhashEntry Htable[16], std::uint8_t Xi[16]) {
  return stitched<false>(in, out, len, key, Yi, Htable, Xi);
}

}  // namespace crypto
