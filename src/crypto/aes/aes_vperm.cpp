// SSSE3 vector-permute AES (SSSE3): every S-box lookup is a set of byte shuffles over the whole
// table held in registers, selected with masks, so no address depends on key or data.

#include <immintrin.h>

#include <array>
#include <cstring>

#include "crypto/aes/internal/aes_impl.h"
#include "crypto/core/isa.h"
#include "crypto/core/mem.h"

namespace crypto {

namespace {

// Multiplies in GF(2^8) modulo the AES polynomial. Each set bit of b adds the current a, and a
// doubles on every step, XORing in 0x1B when its top bit shifts out. For example, gf_mul_c(0x80,
// 2) = 0x1B.
constexpr std::uint8_t gf_mul_c(std::uint8_t a, std::uint8_t b) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; i++) {
    if (b & 1) r ^= a;
    b >>= 1;
    a = std::uint8_t((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
  }
  return r;
}

// Runs at compile time. The inverse is found by brute-force search, and 0 stays 0 because the
// search is skipped. Each output bit is then the XOR of input bits i and i+4..i+7 mod 8, plus the
// constant 0x63. The inverse table stores x at the forward output's index, which covers all 256
// entries because the forward map is a permutation.
constexpr std::array<std::uint8_t, 256> make_sbox(bool inverse) {
  std::array<std::uint8_t, 256> s{};
  for (int x = 0; x < 256; x++) {
    std::uint8_t inv = 0;
    for (int y = 1; y < 256 && x != 0; y++)
      if (gf_mul_c(std::uint8_t(x), std::uint8_t(y)) == 1) inv = std::uint8_t(y);
    std::uint8_t v = inv;
    std::uint8_t out = 0x63;
    for (int i = 0; i < 8; i++) {
      int bit = ((v >> i) ^ (v >> ((i + 4) & 7)) ^ (v >> ((i + 5) & 7)) ^ (v >> ((i + 6) & 7)) ^
                 (v >> ((i + 7) & 7))) &
                1;
      out ^= std::uint8_t(bit << i);
    }
    if (inverse)
      s[out] = std::uint8_t(x);
    else
      s[x] = out;
  }
  return s;
}

// alignas(16) is needed because preheat reads the rows with the aligned _mm_load_si128.
alignas(16) constexpr std::array<std::uint8_t, 256> kSbox = make_sbox(false);
alignas(16) constexpr std::array<std::uint8_t, 256> kInvSbox = make_sbox(true);

// Row h holds table entries 16h..16h+15, that is, every entry whose high nibble is h.
struct Tables {
  __m128i t[16];
};

CRYPTO_TARGET("ssse3") inline void preheat(Tables* t, const std::uint8_t* table) {
  for (int h = 0; h < 16; h++)
    t->t[h] = _mm_load_si128(reinterpret_cast<const __m128i*>(table + 16 * h));
}

// PSHUFB on the low nibble picks a lane in every row, and a compare on the high nibble keeps one
// row. All 16 rows are always visited, so every input costs the same work. For byte 0x53, hi = 5
// and lo = 3, giving row 5, lane 3, which is entry 0x53. The 16-bit shift drags in bits from the
// neighbouring byte, and the 0x0F mask discards them.
CRYPTO_TARGET("ssse3") inline __m128i sub_bytes(__m128i x, const Tables& t) {
  const __m128i nib = _mm_set1_epi8(0x0F);
  __m128i lo = _mm_and_si128(x, nib);
  __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), nib);
  __m128i r = _mm_setzero_si128();
  for (int h = 0; h < 16; h++) {
    __m128i m = _mm_cmpeq_epi8(hi, _mm_set1_epi8(char(h)));
    r = _mm_or_si128(r, _mm_and_si128(_mm_shuffle_epi8(t.t[h], lo), m));
  }
  return r;
}

// State byte 4c + r is row r of column c.
CRYPTO_TARGET("ssse3") inline __m128i shift_rows(__m128i x) {
  // Output byte 4c+r takes input byte 4((c+r) mod 4)+r; output 1 (row 1, column 0) takes input 5
  // (row 1, column 1).
  return _mm_shuffle_epi8(x, _mm_setr_epi8(0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11));
}
CRYPTO_TARGET("ssse3") inline __m128i inv_shift_rows(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3));
}
// rot1, rot2 and rot3 rotate bytes within each 4-byte column, so lane i of rotk holds column byte
// (i+k) mod 4.
CRYPTO_TARGET("ssse3") inline __m128i rot1(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
CRYPTO_TARGET("ssse3") inline __m128i rot2(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
CRYPTO_TARGET("ssse3") inline __m128i rot3(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}
// A signed compare against zero flags bytes whose top bit is set. add_epi8 shifts each byte left
// with no carry into the next byte, and the flagged bytes get 0x1B.
CRYPTO_TARGET("ssse3") inline __m128i xtime(__m128i x) {
  __m128i hi = _mm_cmpgt_epi8(_mm_setzero_si128(), x);
  return _mm_xor_si128(_mm_add_epi8(x, x), _mm_and_si128(hi, _mm_set1_epi8(0x1B)));
}
// Per column, out_i = 2(a_i ^ a_{i+1}) ^ a_{i+1} ^ a_{i+2} ^ a_{i+3}, which equals 2a_i ^ 3a_{i+1}
// ^ a_{i+2} ^ a_{i+3}.
CRYPTO_TARGET("ssse3") inline __m128i mix_columns(__m128i a) {
  __m128i r1 = rot1(a);
  return _mm_xor_si128(_mm_xor_si128(xtime(_mm_xor_si128(a, r1)), r1),
                       _mm_xor_si128(rot2(a), rot3(a)));
}
// Each byte becomes a_i ^ 4(a_i ^ a_{i+2}) = 5a_i ^ 4a_{i+2}, and MixColumns of that result equals
// InvMixColumns of the input.
CRYPTO_TARGET("ssse3") inline __m128i inv_mix_columns(__m128i a) {
  __m128i t = xtime(xtime(_mm_xor_si128(a, rot2(a))));
  return mix_columns(_mm_xor_si128(a, t));
}

// The upper 12 zero bytes are substituted too but dropped. The tables are loaded on every call,
// which costs only during key setup.
CRYPTO_TARGET("ssse3") std::uint32_t vperm_sub_word(std::uint32_t w) {
  Tables t;
  preheat(&t, kSbox.data());
  __m128i v = sub_bytes(_mm_cvtsi32_si128(int(w)), t);
  return std::uint32_t(_mm_cvtsi128_si32(v));
}

// Software counterpart of ni_inv_mix, handed to invert_schedule in the same way.
CRYPTO_TARGET("ssse3") void vperm_inv_mix(std::uint8_t block[16]) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block), inv_mix_columns(v));
}

inline const __m128i* rk(const AesKey* key) {
  return reinterpret_cast<const __m128i*>(key->round_keys);
}

// Two-block encryption core; the second block may be a dummy.
CRYPTO_TARGET("ssse3")
inline void enc2(__m128i& a, __m128i& b, const AesKey* key, const Tables& t) {
  const __m128i* k = rk(key);
  const unsigned n = key->rounds;
  a = _mm_xor_si128(a, _mm_loadu_si128(k + (0)));
  b = _mm_xor_si128(b, _mm_loadu_si128(k + (0)));
  for (unsigned r = 1; r <= n; r++) {
    // ShiftRows comes before SubBytes here; both act byte by byte, so the order does not change
    // the result.
    a = _mm_xor_si128(mix_columns(sub_bytes(shift_rows(a), t)), _mm_loadu_si128(k + (r)));
    b = _mm_xor_si128(mix_columns(sub_bytes(shift_rows(b), t)), _mm_loadu_si128(k + (r)));
  }
  a = _mm_xor_si128(sub_bytes(shift_rows(a), t), _mm_loadu_si128(k + (n + 1)));
  b = _mm_xor_si128(sub_bytes(shift_rows(b), t), _mm_loadu_si128(k + (n + 1)));
}

CRYPTO_TARGET("ssse3")
inline __m128i enc1(__m128i a, const AesKey* key, const Tables& t) {
  const __m128i* k = rk(key);
  const unsigned n = key->rounds;
  a = _mm_xor_si128(a, _mm_loadu_si128(k + (0)));
  for (unsigned r = 1; r <= n; r++)
    a = _mm_xor_si128(mix_columns(sub_bytes(shift_rows(a), t)), _mm_loadu_si128(k + (r)));
  return _mm_xor_si128(sub_bytes(shift_rows(a), t), _mm_loadu_si128(k + (n + 1)));
}

CRYPTO_TARGET("ssse3")
inline __m128i dec1(__m128i a, const AesKey* key, const Tables& t) {
  const __m128i* k = rk(key);
  const unsigned n = key->rounds;
  a = _mm_xor_si128(a, _mm_loadu_si128(k + (0)));
  for (unsigned r = 1; r <= n; r++)
    a = _mm_xor_si128(inv_mix_columns(sub_bytes(inv_shift_rows(a), t)), _mm_loadu_si128(k + (r)));
  return _mm_xor_si128(sub_bytes(inv_shift_rows(a), t), _mm_loadu_si128(k + (n + 1)));
}

}  // namespace

int aes_vperm_set_encrypt_key(const std::uint8_t* user_key, unsigned bits, AesKey* key) {
  aes_internal::expand_key(user_key, bits, key->round_keys, vperm_sub_word);
  // bits / 32 + 5 gives 9, 11 or 13 for 128, 192 or 256 bits, the same full-round count the AES-NI
  // code stores.
  key->rounds = bits / 32 + 5;
  return 0;
}

int aes_vperm_set_decrypt_key(const std::uint8_t* user_key, unsigned bits, AesKey* key) {
  AesKey enc;
  aes_internal::expand_key(user_key, bits, enc.round_keys, vperm_sub_word);
  const unsigned rounds = bits / 32 + 5;
  // As in the AES-NI code, rounds + 1 is the total round count, and the local schedule is cleansed
  // afterwards.
  aes_internal::invert_schedule(enc.round_keys, rounds + 1, key->round_keys, vperm_inv_mix);
  key->rounds = rounds;
  mem_cleanse(&enc, sizeof enc);
  return 0;
}

CRYPTO_TARGET("ssse3")
void aes_vperm_encrypt_block(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key) {
  Tables t;
  preheat(&t, kSbox.data());
  __m128i a = enc1(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), key, t);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
}

CRYPTO_TARGET("ssse3")
void aes_vperm_decrypt_block(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key) {
  Tables t;
  // The inverse S-box tables are loaded on each call, at 16 loads of 16 bytes.
  preheat(&t, kInvSbox.data());
  __m128i a = dec1(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), key, t);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
}

CRYPTO_TARGET("ssse3")
void aes_vperm_ctr32_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                            const AesKey* key, const std::uint8_t ivec[16]) {
  if (blocks == 0) return;
  Tables t;
  preheat(&t, kSbox.data());
  std::uint32_t w[3];
  std::memcpy(w, ivec, 12);
  std::uint32_t ctr = (std::uint32_t(ivec[12]) << 24) | (std::uint32_t(ivec[13]) << 16) |
                      (std::uint32_t(ivec[14]) << 8) | ivec[15];
  auto block_for = [&](std::uint32_t c) {
    return _mm_set_epi32(int(__builtin_bswap32(c)), int(w[2]), int(w[1]), int(w[0]));
  };
  // An odd block goes alone through enc1 so the rest run in pairs through enc2. For example, 5
  // blocks run as 1 block and then 2 pairs, using counters ctr through ctr+4.
  if (blocks & 1) {
    __m128i a = enc1(block_for(ctr), key, t);
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(a, d));
    ctr++;
    in += 16;
    out += 16;
    blocks--;
  }
  while (blocks > 0) {
    __m128i a = block_for(ctr), b = block_for(ctr + 1);
    enc2(a, b, key, t);
    __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(a, d0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_xor_si128(b, d1));
    ctr += 2;
    in += 32;
    out += 32;
    blocks -= 2;
  }
}

CRYPTO_TARGET("ssse3")
void aes_vperm_cbc_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len,
                         const AesKey* key, std::uint8_t ivec[16], int enc) {
  Tables t;
  // The table set depends on direction because decryption needs the inverse S-box.
  preheat(&t, enc ? kSbox.data() : kInvSbox.data());
  __m128i iv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ivec));
  // Whole blocks only; a trailing partial block is ignored.
  for (; len >= 16; len -= 16, in += 16, out += 16) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    if (enc) {
      iv = enc1(_mm_xor_si128(c, iv), key, t);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), iv);
    } else {
      __m128i p = _mm_xor_si128(dec1(c, key, t), iv);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), p);
      // `c` was loaded before the store, so in-place use works and the ciphertext still becomes
      // the next chaining value.
      iv = c;
    }
  }
  // Stores the chaining value so that a following call continues the stream.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(ivec), iv);
}

}  // namespace crypto
