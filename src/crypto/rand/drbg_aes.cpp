/*
 * Provides AES-256 encryption of single blocks and a 32-bit counter mode, with two paths: AES-NI
 * instructions, or portable byte code that uses a table scan for every S-box lookup. The
 * key-setting call probes the CPU once and records the choice in the key, and the encrypt and CTR
 * entry points follow that flag. A key must therefore be set through this file before it is used,
 * because the stored round keys only match the path that wrote them. Both paths share the same
 * layout of 15 round keys of 16 bytes, and both use the same big-endian counter arithmetic.
 */
#include "crypto/rand/internal/drbg_aes.h"

#include <immintrin.h>

#include <cstring>

#include "crypto/core/cpu.h"
#include "crypto/core/ct.h"
#include "crypto/core/isa.h"
#include "crypto/core/mem.h"

namespace crypto::internal {

namespace {

constexpr std::uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

// S-box lookup that reads the whole table for every byte, so the address pattern never depends
// on the (secret) input.
std::uint8_t sub_byte(std::uint8_t x) noexcept {
  std::uint64_t acc = 0;
  // hi picks one of 32 eight-byte words and x & 7 picks the byte inside it; for x = 0x2b that is
  // word 5, byte 3, which is table entry 43.
  const std::uint64_t hi = x >> 3;
  for (std::uint64_t i = 0; i < 32; ++i) {
    std::uint64_t word;
    std::memcpy(&word, kSbox + 8 * i, 8);
    // Every word is loaded, and the masked select keeps only the one whose index equals hi, so the
    // same memory is read for every input.
    acc |= ct::Mask<std::uint64_t>::is_equal(i, hi).if_set_return(word);
  }
  // The shift takes byte (x & 7) of the selected word as it was loaded from memory, which on this
  // little-endian x86 code is kSbox[8*hi + (x & 7)].
  return static_cast<std::uint8_t>(acc >> ((x & 7) * 8));
}

// Doubles b in GF(2^8): the shift drops the top bit, and the mask, all ones only when that bit was
// set, folds in the AES reduction, so 0x80 becomes 0x1b.
inline std::uint8_t xtime(std::uint8_t b) {
  return static_cast<std::uint8_t>((b << 1) ^ (0x1B & (0u - (b >> 7))));
}

// Expands the 32-byte key into 60 four-byte words (240 bytes, 15 round keys), where each word is
// the word 8 positions back XORed with a transform of the previous word.
void portable_set_key(DrbgAesKey* key, const std::uint8_t user_key[32]) noexcept {
  std::uint8_t w[240];
  std::memcpy(w, user_key, 32);
  std::uint8_t rcon = 1;
  for (int i = 8; i < 60; ++i) {
    std::uint8_t t[4];
    std::memcpy(t, w + 4 * (i - 1), 4);
    // Every 8th word rotates, substitutes and adds rcon; rcon doubles after each use, so it takes
    // the values 1, 2, 4 up to 0x40 at words 8, 16 up to 56.
    if (i % 8 == 0) {
      std::uint8_t t0 = t[0];
      t[0] = sub_byte(t[1]) ^ rcon;
      t[1] = sub_byte(t[2]);
      t[2] = sub_byte(t[3]);
      t[3] = sub_byte(t0);
      rcon = xtime(rcon);
    } else if (i % 8 == 4) {
      for (auto& b : t) b = sub_byte(b);
    }
    for (int k = 0; k < 4; ++k) w[4 * i + k] = w[4 * (i - 8) + k] ^ t[k];
  }
  std::memcpy(key->rk, w, sizeof w);
  // The expanded words are key material and are wiped once they have been copied into the key.
  cleanse(w, sizeof w);
}

void portable_encrypt(const DrbgAesKey* key, const std::uint8_t in[16],
                      std::uint8_t out[16]) noexcept {
  std::uint8_t s[16];
  for (int i = 0; i < 16; ++i) s[i] = in[i] ^ key->rk[0][i];
  for (int round = 1; round <= 14; ++round) {
    std::uint8_t t[16];
    // SubBytes + ShiftRows: state byte (row r, column c) sits at 4c + r.
    for (int c = 0; c < 4; ++c) {
      // Row r is rotated left by r columns while substituting; for instance t[0*4+1] takes s[5],
      // the byte from column 1, row 1.
      for (int r = 0; r < 4; ++r) t[4 * c + r] = sub_byte(s[4 * ((c + r) % 4) + r]);
    }
    // The 14th, final round skips MixColumns and only substitutes, shifts and adds the last round
    // key.
    if (round != 14) {
      for (int c = 0; c < 4; ++c) {
        std::uint8_t* col = t + 4 * c;
        std::uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        std::uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        // a0 ^ all leaves a1^a2^a3, and adding xtime(a0^a1) gives 2·a0 + 3·a1 + a2 + a3, the
        // MixColumns row; the other three rows rotate the same pattern.
        col[0] = a0 ^ all ^ xtime(a0 ^ a1);
        col[1] = a1 ^ all ^ xtime(a1 ^ a2);
        col[2] = a2 ^ all ^ xtime(a2 ^ a3);
        col[3] = a3 ^ all ^ xtime(a3 ^ a0);
      }
    }
    for (int i = 0; i < 16; ++i) s[i] = t[i] ^ key->rk[round][i];
    cleanse(t, sizeof t);
  }
  std::memcpy(out, s, 16);
  cleanse(s, sizeof s);
}

// Broadcasts word 3 of the keygenassist result (shuffle 0xff) and XORs it with the running prefix
// XOR of t1's four words, built by shifting 4 bytes three times.
CRYPTO_TARGET("aes,sse2") inline __m128i assist1(__m128i t1, __m128i t2) {
  t2 = _mm_shuffle_epi32(t2, 0xff);
  __m128i t4 = _mm_slli_si128(t1, 4);
  t1 = _mm_xor_si128(t1, t4);
  t4 = _mm_slli_si128(t4, 4);
  t1 = _mm_xor_si128(t1, t4);
  t4 = _mm_slli_si128(t4, 4);
  t1 = _mm_xor_si128(t1, t4);
  return _mm_xor_si128(t1, t2);
}

// Shuffle 0xaa takes keygenassist's substituted but unrotated word with rcon 0, which is the extra
// AES-256 step for the odd round keys.
CRYPTO_TARGET("aes,sse2") inline __m128i assist2(__m128i t1, __m128i t3) {
  __m128i t2 = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(t1, 0), 0xaa);
  __m128i t4 = _mm_slli_si128(t3, 4);
  t3 = _mm_xor_si128(t3, t4);
  t4 = _mm_slli_si128(t4, 4);
  t3 = _mm_xor_si128(t3, t4);
  t4 = _mm_slli_si128(t4, 4);
  t3 = _mm_xor_si128(t3, t4);
  return _mm_xor_si128(t3, t2);
}

CRYPTO_TARGET("aes,sse2") void aesni_set_key(DrbgAesKey* key, const std::uint8_t user_key[32]) {
  auto* rk = reinterpret_cast<__m128i*>(key->rk);
  __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(user_key));
  __m128i t3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(user_key + 16));
  rk[0] = t1;
  rk[1] = t3;
// Each step writes the even round key from t1 and then the following odd one from t3; for the
// indices used here, 2 to 12, the bound check always holds, so round key 14 is written separately
// below.
#define KEYSTEAD_AES256_STEP(i, rcon)                    \
  t1 = assist1(t1, _mm_aeskeygenassist_si128(t3, rcon)); \
  rk[i] = t1;                                            \
  if ((i) + 1 < 15) {                                    \
    t3 = assist2(t1, t3);                                \
    rk[(i) + 1] = t3;                                    \
  }
  KEYSTEAD_AES256_STEP(2, 0x01)
  KEYSTEAD_AES256_STEP(4, 0x02)
  KEYSTEAD_AES256_STEP(6, 0x04)
  KEYSTEAD_AES256_STEP(8, 0x08)
  KEYSTEAD_AES256_STEP(10, 0x10)
  KEYSTEAD_AES256_STEP(12, 0x20)
  t1 = assist1(t1, _mm_aeskeygenassist_si128(t3, 0x40));
  rk[14] = t1;
#undef KEYSTEAD_AES256_STEP
}

// Whitening with rk[0], 13 full rounds and a last round with rk[14] give the 14 rounds of AES-256.
CRYPTO_TARGET("aes,sse2") inline __m128i aesni_block(const DrbgAesKey* key, __m128i b) {
  const auto* rk = reinterpret_cast<const __m128i*>(key->rk);
  b = _mm_xor_si128(b, rk[0]);
  for (int r = 1; r < 14; ++r) b = _mm_aesenc_si128(b, rk[r]);
  return _mm_aesenclast_si128(b, rk[14]);
}

CRYPTO_TARGET("aes,sse2")
void aesni_encrypt(const DrbgAesKey* key, const std::uint8_t in[16], std::uint8_t out[16]) {
  __m128i b = aesni_block(key, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
}

// Copies the top 12 bytes of iv and adds add to its last 4 bytes as a big-endian number, wrapping
// mod 2^32 with no carry into byte 11.
inline void counter_block(const std::uint8_t iv[16], std::uint32_t add, std::uint8_t out[16]) {
  std::memcpy(out, iv, 12);
  std::uint32_t c = (std::uint32_t(iv[12]) << 24 | std::uint32_t(iv[13]) << 16 |
                     std::uint32_t(iv[14]) << 8 | iv[15]) +
                    add;
  out[12] = static_cast<std::uint8_t>(c >> 24);
  out[13] = static_cast<std::uint8_t>(c >> 16);
  out[14] = static_cast<std::uint8_t>(c >> 8);
  out[15] = static_cast<std::uint8_t>(c);
}

// XORs the keystream for counters iv+0 .. iv+blocks-1 into out in place; iv itself is the first
// counter.
CRYPTO_TARGET("aes,sse2")
void aesni_ctr32_xor(const DrbgAesKey* key, std::uint8_t* out, std::size_t blocks,
                     const std::uint8_t iv[16]) {
  const auto* rk = reinterpret_cast<const __m128i*>(key->rk);
  std::uint8_t ctr[4][16];
  std::size_t i = 0;
  // Four independent blocks go through each round together so their AES instructions can overlap;
  // the leftover 0 to 3 blocks go through the single-block loop below.
  for (; i + 4 <= blocks; i += 4) {
    __m128i b[4];
    for (int k = 0; k < 4; ++k) {
      counter_block(iv, static_cast<std::uint32_t>(i + k), ctr[k]);
      b[k] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ctr[k])), rk[0]);
    }
    for (int r = 1; r < 14; ++r) {
      for (auto& x : b) x = _mm_aesenc_si128(x, rk[r]);
    }
    for (int k = 0; k < 4; ++k) {
      b[k] = _mm_aesenclast_si128(b[k], rk[14]);
      auto* p = reinterpret_cast<__m128i*>(out + 16 * (i + k));
      _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), b[k]));
    }
  }
  for (; i < blocks; ++i) {
    counter_block(iv, static_cast<std::uint32_t>(i), ctr[0]);
    __m128i b = aesni_block(key, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctr[0])));
    auto* p = reinterpret_cast<__m128i*>(out + 16 * i);
    _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), b));
  }
}

// Legacy-SSE AES-NI code runs slowly while upper vector halves hold data from AVX code elsewhere.
CRYPTO_TARGET("avx") CRYPTO_NOINLINE void clear_upper_vector_state() { _mm256_zeroupper(); }

}  // namespace

void drbg_aes_set_key(DrbgAesKey* key, const std::uint8_t user_key[32]) noexcept {
  // The path is chosen once for each key, and the flag stays with the key for every later encrypt
  // and CTR call.
  key->aesni = cpu_has_aesni();
  if (key->aesni) {
    aesni_set_key(key, user_key);
  } else {
    portable_set_key(key, user_key);
  }
}

void drbg_aes_encrypt(const DrbgAesKey* key, const std::uint8_t in[16],
                      std::uint8_t out[16]) noexcept {
  if (key->aesni) {
    aesni_encrypt(key, in, out);
  } else {
    portable_encrypt(key, in, out);
  }
}

void drbg_aes_ctr32_xor(const DrbgAesKey* key, std::uint8_t* out, std::size_t blocks,
                        const std::uint8_t iv[16]) noexcept {
  if (key->aesni) {
    // Runs the AVX zeroupper instruction only on CPUs that have AVX, before the SSE-encoded AES-NI
    // loop.
    if (cpu_has_avx()) clear_upper_vector_state();
    aesni_ctr32_xor(key, out, blocks, iv);
    return;
  }
  // The portable path handles one counter block at a time, with the same counter arithmetic as the
  // AES-NI loop, and wipes the last keystream block afterwards.
  std::uint8_t ctr[16], ks[16];
  for (std::size_t i = 0; i < blocks; ++i) {
    counter_block(iv, static_cast<std::uint32_t>(i), ctr);
    portable_encrypt(key, ctr, ks);
    for (int k = 0; k < 16; ++k) out[16 * i + k] ^= ks[k];
  }
  cleanse(ks, sizeof ks);
}

const char* drbg_aes_impl_name(const DrbgAesKey* key) noexcept {
  return key->aesni ? "aesni" : "portable";
}

}  // namespace crypto::internal
