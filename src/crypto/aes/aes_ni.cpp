// AES-NI routines (AES-NI, SSE2; the key setup also uses SSE4.1-free code only).

#include <immintrin.h>

#include <cstring>

#include "crypto/aes/internal/aes_impl.h"
#include "crypto/core/isa.h"
#include "crypto/core/mem.h"

namespace crypto {

namespace {

// Returns SubWord(w) for the shared key expansion, which receives it as a callback; only the low
// dword of the instruction result is kept.
CRYPTO_TARGET("aes,sse2") std::uint32_t ni_sub_word(std::uint32_t w) {
  // AESKEYGENASSIST puts SubWord of dword 1 into dword 0.
  __m128i v = _mm_set_epi32(0, 0, int(w), 0);
  // An immediate of 0 mixes no round constant into the result, so dword 0 holds only the four
  // substituted bytes of w.
  v = _mm_aeskeygenassist_si128(v, 0);
  std::uint32_t r = std::uint32_t(_mm_cvtsi128_si32(v));
  v = _mm_setzero_si128();
  return r;
}

// Applies InvMixColumns to one 16-byte round key in place with AESIMC; invert_schedule receives it
// as the per-key transform that builds the decryption schedule.
CRYPTO_TARGET("aes,sse2") void ni_inv_mix(std::uint8_t block[16]) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_aesimc_si128(v));
}

inline const __m128i* rk(const AesKey* key) {
  return reinterpret_cast<const __m128i*>(key->round_keys);
}

}  // namespace

// Returns -1 for a null pointer and -2 for an unsupported size. expand_key returns the total round
// count, and one less is stored as the number of AESENC rounds: a 256-bit key gives 14, stored as
// 13, and uses round keys 0..14, which fill all 60 words.
int aes_ni_set_encrypt_key(const std::uint8_t* user_key, unsigned bits, AesKey* key) {
  if (!user_key || !key) return -1;
  if (bits != 128 && bits != 192 && bits != 256) return -2;
  unsigned rounds = aes_internal::expand_key(user_key, bits, key->round_keys, ni_sub_word);
  key->rounds = rounds - 1;
  return 0;
}

// Builds the encryption schedule in a local copy first, so an error returns before `key` is
// written. enc.rounds + 1 passes the total round count back to invert_schedule, and the local copy
// is cleansed because it holds expanded key material.
int aes_ni_set_decrypt_key(const std::uint8_t* user_key, unsigned bits, AesKey* key) {
  AesKey enc;
  int ret = aes_ni_set_encrypt_key(user_key, bits, &enc);
  if (ret != 0) return ret;
  aes_internal::invert_schedule(enc.round_keys, enc.rounds + 1, key->round_keys, ni_inv_mix);
  key->rounds = enc.rounds;
  mem_cleanse(&enc, sizeof enc);
  return 0;
}

CRYPTO_TARGET("aes,sse2")
void aes_ni_encrypt_block(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key) {
  const __m128i* k = rk(key);
  // Round key 0 is whitening, keys 1..n go through AESENC and key n+1 through AESENCLAST; a
  // 128-bit key has n = 9 and uses keys 0..10.
  const unsigned n = key->rounds;
  __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                            _mm_loadu_si128(k + (0)));
  for (unsigned r = 1; r <= n; r++) b = _mm_aesenc_si128(b, _mm_loadu_si128(k + (r)));
  b = _mm_aesenclast_si128(b, _mm_loadu_si128(k + (n + 1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
}

CRYPTO_TARGET("aes,sse2")
void aes_ni_decrypt_block(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key) {
  // AESDEC expects its round keys already passed through InvMixColumns, so this only works on a
  // schedule from aes_ni_set_decrypt_key.
  const __m128i* k = rk(key);
  const unsigned n = key->rounds;
  __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                            _mm_loadu_si128(k + (0)));
  for (unsigned r = 1; r <= n; r++) b = _mm_aesdec_si128(b, _mm_loadu_si128(k + (r)));
  b = _mm_aesdeclast_si128(b, _mm_loadu_si128(k + (n + 1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
}

namespace {

// Runs N independent blocks through all rounds, interleaved so the AES unit stays busy.
template <int N>
CRYPTO_TARGET("aes,sse2")
inline void ni_enc_n(__m128i* b, const AesKey* key) {
  const __m128i* k = rk(key);
  const unsigned n = key->rounds;
  for (int i = 0; i < N; i++) b[i] = _mm_xor_si128(b[i], _mm_loadu_si128(k + (0)));
  // Rounds run in the outer loop, so each round key is loaded once and applied to all N blocks,
  // and the N independent AESENC chains overlap in the pipeline.
  for (unsigned r = 1; r <= n; r++) {
    __m128i kr = _mm_loadu_si128(k + (r));
    for (int i = 0; i < N; i++) b[i] = _mm_aesenc_si128(b[i], kr);
  }
  for (int i = 0; i < N; i++) b[i] = _mm_aesenclast_si128(b[i], _mm_loadu_si128(k + (n + 1)));
}

template <int N>
CRYPTO_TARGET("aes,sse2")
inline void ni_dec_n(__m128i* b, const AesKey* key) {
  const __m128i* k = rk(key);
  const unsigned n = key->rounds;
  for (int i = 0; i < N; i++) b[i] = _mm_xor_si128(b[i], _mm_loadu_si128(k + (0)));
  for (unsigned r = 1; r <= n; r++) {
    __m128i kr = _mm_loadu_si128(k + (r));
    for (int i = 0; i < N; i++) b[i] = _mm_aesdec_si128(b[i], kr);
  }
  for (int i = 0; i < N; i++) b[i] = _mm_aesdeclast_si128(b[i], _mm_loadu_si128(k + (n + 1)));
}

}  // namespace

CRYPTO_TARGET("aes,sse2")
void aes_ni_ecb_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AesKey* key,
                      int enc) {
  // Bytes past the last whole block are neither read nor written. Groups of 8 take the interleaved
  // core, and a smaller remainder is done one block at a time.
  std::size_t blocks = len / 16;
  while (blocks > 0) {
    __m128i b[8];
    std::size_t n = blocks < 8 ? blocks : 8;
    for (std::size_t i = 0; i < n; i++)
      b[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    if (n == 8) {
      enc ? ni_enc_n<8>(b, key) : ni_dec_n<8>(b, key);
    } else {
      for (std::size_t i = 0; i < n; i++) enc ? ni_enc_n<1>(&b[i], key) : ni_dec_n<1>(&b[i], key);
    }
    for (std::size_t i = 0; i < n; i++)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), b[i]);
    in += 16 * n;
    out += 16 * n;
    blocks -= n;
  }
}

CRYPTO_TARGET("aes,sse2")
void aes_ni_ctr32_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                         const AesKey* key, const std::uint8_t ivec[16]) {
  if (blocks == 0) return;
  std::uint32_t w[3];
  std::memcpy(w, ivec, 12);
  // Only the low 32 bits count, read big-endian from bytes 12..15. Bytes 0..11 are copied as three
  // native words, and _mm_set_epi32 puts them back in order with w[0] in the lowest lane.
  std::uint32_t ctr = (std::uint32_t(ivec[12]) << 24) | (std::uint32_t(ivec[13]) << 16) |
                      (std::uint32_t(ivec[14]) << 8) | ivec[15];
  while (blocks >= 8) {
    __m128i b[8];
    for (int i = 0; i < 8; i++)
      b[i] = _mm_set_epi32(int(__builtin_bswap32(ctr + i)), int(w[2]), int(w[1]), int(w[0]));
    ni_enc_n<8>(b, key);
    for (int i = 0; i < 8; i++) {
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(d, b[i]));
    }
    ctr += 8;
    in += 128;
    out += 128;
    blocks -= 8;
  }
  if (blocks > 0) {
    __m128i b[8];
    for (std::size_t i = 0; i < blocks; i++)
      b[i] = _mm_set_epi32(int(__builtin_bswap32(ctr + std::uint32_t(i))), int(w[2]), int(w[1]),
                           int(w[0]));
    // 1 to 7 blocks through the 6, 4, 3, 2 and 1-block cores.
    std::size_t done = 0;
    // For example, 7 blocks run as 6 and then case 1, 5 blocks as 4 and then 1, and 3 blocks go
    // straight to case 3 with done 0.
    if (blocks >= 6) {
      ni_enc_n<6>(b, key);
      done = 6;
    } else if (blocks >= 4) {
      ni_enc_n<4>(b, key);
      done = 4;
    }
    switch (blocks - done) {
      case 3:
        ni_enc_n<3>(b + done, key);
        break;
      case 2:
        ni_enc_n<2>(b + done, key);
        break;
      case 1:
        ni_enc_n<1>(b + done, key);
        break;
      default:
        break;
    }
    for (std::size_t i = 0; i < blocks; i++) {
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(d, b[i]));
    }
  }
}

CRYPTO_TARGET("aes,sse2")
void aes_ni_cbc_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AesKey* key,
                      std::uint8_t ivec[16], int enc) {
  __m128i iv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ivec));
  // Encryption is serial because each block's input includes the previous ciphertext; `iv = b`
  // carries that chain.
  if (enc) {
    while (len > 0) {
      std::uint8_t buf[16] = {};
      std::size_t n = len < 16 ? len : 16;
      std::memcpy(buf, in, n);  // a final partial block is zero-filled to a whole block
      __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)), iv);
      ni_enc_n<1>(&b, key);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
      iv = b;
      in += n;
      out += 16;
      len -= n;
    }
  } else {
    while (len >= 16) {
      // `c` keeps the ciphertext because `b` is decrypted in place, and each plaintext is XORed
      // with the previous ciphertext, or with `iv` for the first block of a group. The whole group
      // is loaded before any store, so `out` may equal `in`.
      __m128i c[8], b[8];
      std::size_t n = len / 16 < 8 ? len / 16 : 8;
      for (std::size_t i = 0; i < n; i++)
        c[i] = b[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
      if (n == 8) {
        ni_dec_n<8>(b, key);
      } else {
        for (std::size_t i = 0; i < n; i++) ni_dec_n<1>(&b[i], key);
      }
      for (std::size_t i = 0; i < n; i++) {
        __m128i p = _mm_xor_si128(b[i], i == 0 ? iv : c[i - 1]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), p);
      }
      // The group's last ciphertext becomes the chaining value for the next group or the partial
      // tail.
      iv = c[n - 1];
      in += 16 * n;
      out += 16 * n;
      len -= 16 * n;
    }
    if (len > 0) {
      // A partial length still reads a whole ciphertext block and writes only `len` bytes.
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      __m128i b = c;
      ni_dec_n<1>(&b, key);
      std::uint8_t buf[16];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(buf), _mm_xor_si128(b, iv));
      std::memcpy(out, buf, len);
      mem_cleanse(buf, sizeof buf);
      iv = c;
    }
  }
  // Writes the final chaining value back so that a later call continues the same CBC stream.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(ivec), iv);
}

}  // namespace crypto
