// Stitched AES-GCM: counter-mode AES interleaved with GHASH so the AES and carry-less multiply
// units work side by side. Two forms, chosen per call, with identical results:
//  - VAES + VPCLMULQDQ on 256-bit vectors (word 3 bits 9 and 10, with AVX2): 12 blocks a pass;
//  - AES-NI + PCLMULQDQ + AVX (word 1 bits 25, 1, 28): 6 blocks a pass.
// Both read the AVX GHASH table (H^1..H^16, each times x) and the AES-NI key schedule, and
// consume whole multiples of 96 bytes.

#include <immintrin.h>

#include <cstring>

#include "crypto/core/cpu.h"
#include "crypto/core/isa.h"
#include "crypto/modes/internal/clmul_inl.h"
#include "crypto/modes/internal/ghash_impl.h"

namespace crypto {

namespace {

constexpr std::uint32_t kVaes = 1u << 9;         // word 3
constexpr std::uint32_t kVpclmulqdq = 1u << 10;  // word 3

// ---------------------------------------------------------------------------------------------
// 256-bit form.

namespace wide_avx2 {
#define WIDE_TARGET CRYPTO_TARGET("avx2,vaes,vpclmulqdq,pclmul,aes")
#include "crypto/modes/internal/gcm_wide_body.inc"
#undef WIDE_TARGET
}  // namespace wide_avx2

namespace wide_evex {
#define WIDE_TARGET CRYPTO_TARGET("avx2,vaes,vpclmulqdq,pclmul,aes,avx512f,avx512vl")
#include "crypto/modes/internal/gcm_wide_body.inc"
#undef WIDE_TARGET
}  // namespace wide_evex

// ---------------------------------------------------------------------------------------------
// 128-bit form: 6 blocks a pass.

#define NARROW_TARGET CRYPTO_TARGET("aes,pclmul,avx")

template <bool kEncrypt>
NARROW_TARGET std::size_t stitched_narrow(const std::uint8_t* in, std::uint8_t* out,
                                          std::size_t len, const AesKey* key, std::uint8_t Yi[16],
                                          const GhashEntry Htable[16], std::uint8_t Xi[16]) {
  constexpr std::size_t kChunk = 96;
  // Encryption hashes each chunk one pass behind, so it wants a few chunks to pay off.
  if (kEncrypt ? len < 288 : len < 96) return 0;
  const std::size_t chunks = len / kChunk;
  const __m128i* tbl = reinterpret_cast<const __m128i*>(Htable);
  const unsigned rounds = key->rounds;
  const __m128i* rk = reinterpret_cast<const __m128i*>(key->round_keys);

  std::uint32_t ctr = load_be32(Yi + 12);
  __m128i cnt = clmul::bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Yi)));
  const __m128i one = _mm_setr_epi32(1, 0, 0, 0);

  __m128i acc = clmul::bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Xi)));
  const std::uint8_t* hash_src = kEncrypt ? nullptr : in;
  const std::uint8_t* enc_in = in;
  std::uint8_t* enc_out = out;
  std::size_t todo = chunks;
  while (todo > 0 || hash_src) {
    const bool have_enc = todo > 0;
    __m128i x[6];
    if (have_enc) {
      for (int k = 0; k < 6; k++) {
        x[k] = _mm_xor_si128(clmul::bswap128(cnt), _mm_loadu_si128(rk + (0)));
        cnt = _mm_add_epi32(cnt, one);
      }
    }
    clmul::Acc a{};
    __m128i hx[6];
    if (hash_src) {
      for (int k = 0; k < 6; k++)
        hx[k] =
            clmul::bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hash_src + 16 * k)));
      hx[0] = _mm_xor_si128(hx[0], acc);
    }
#pragma GCC unroll 9
    for (unsigned r = 1; r <= 9; r++) {
      if (have_enc)
        for (int k = 0; k < 6; k++) x[k] = _mm_aesenc_si128(x[k], _mm_loadu_si128(rk + (r)));
      if (hash_src && r <= 6) {
        if (r == 1)
          clmul::acc_first(&a, hx[0], _mm_loadu_si128(tbl + (5)));
        else
          clmul::acc_add(&a, hx[r - 1], _mm_loadu_si128(tbl + (6 - r)));
      }
    }
    if (hash_src) acc = clmul::reduce(a);
    if (have_enc) {
      for (unsigned r = 10; r <= rounds; r++)
        for (int k = 0; k < 6; k++) x[k] = _mm_aesenc_si128(x[k], _mm_loadu_si128(rk + (r)));
      for (int k = 0; k < 6; k++) {
        x[k] = _mm_aesenclast_si128(x[k], _mm_loadu_si128(rk + (rounds + 1)));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(enc_in + 16 * k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(enc_out + 16 * k), _mm_xor_si128(d, x[k]));
      }
    }
    if (kEncrypt) {
      hash_src = have_enc ? enc_out : nullptr;
    } else {
      hash_src = todo > 1 ? enc_in + kChunk : nullptr;
    }
    if (have_enc) {
      enc_in += kChunk;
      enc_out += kChunk;
      --todo;
    }
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Xi), clmul::bswap128(acc));
  store_be32(Yi + 12, ctr + std::uint32_t(6 * chunks));
  return chunks * kChunk;
}

#undef NARROW_TARGET

bool use_wide() {
  const auto& c = cpu_caps();
  return (c.words[3] & kVaes) && (c.words[3] & kVpclmulqdq) && cpu_has_avx2();
}

// With 32 vector registers, 24 blocks a pass first, then at most one 12-block pass.
template <bool kEncrypt>
std::size_t wide(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AesKey* key,
                 std::uint8_t Yi[16], const GhashEntry Htable[16], std::uint8_t Xi[16]) {
  std::size_t done = 0;
  if (cpu_has_avx512f() && (cpu_caps().words[2] & cpu_bit::kAvx512vl))
    done = wide_evex::stitched_wide<12, kEncrypt>(in, out, len, key, Yi, Htable, Xi);
  return done + wide_avx2::stitched_wide<6, kEncrypt>(in + done, out + done, len - done, key, Yi,
                                                      Htable, Xi);
}

}  // namespace

std::size_t aes_gcm_stitched_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len,
                                     const AesKey* key, std::uint8_t Yi[16],
                                     const GhashEntry Htable[16], std::uint8_t Xi[16]) {
  if (use_wide()) return wide<true>(in, out, len, key, Yi, Htable, Xi);
  return stitched_narrow<true>(in, out, len, key, Yi, Htable, Xi);
}

std::size_t aes_gcm_stitched_decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len,
                                     const AesKey* key, std::uint8_t Yi[16],
                                     const GhashEntry Htable[16], std::uint8_t Xi[16]) {
  if (use_wide()) return wide<false>(in, out, len, key, Yi, Htable, Xi);
  return stitched_narrow<false>(in, out, len, key, Yi, Htable, Xi);
}

}  // namespace crypto
