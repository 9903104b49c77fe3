/*
 * Implements AES key setup, single-block encryption and decryption, and CBC, CTR and ECB helpers,
 * choosing on each call between the aes_ni and aes_vperm routines and a portable bit-sliced one by
 * testing CPU features. The portable path expands the key to the word schedule, broadcasts each
 * round key into bit planes, transposes up to eight blocks into a Batch, runs every round on all
 * of them at once, and transposes the results back. Every dispatcher tests the features in the
 * same order, so a key set here matches the block functions picked later on the same CPU. Expanded
 * keys and batch state are wiped after use.
 */
#include "crypto/aes/aes.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/aes/internal/aes_impl.h"
#include "crypto/core/byteorder.h"
#include "crypto/core/cpu.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"

namespace crypto {

namespace {

// ---------------------------------------------------------------------------------------------
// Portable bit-sliced AES. A batch holds up to eight blocks as eight 128-bit planes: plane b has
// bit b of every byte; inside a plane, byte j (bits 8j..8j+7) belongs to state byte j and bit i
// of that byte to block i. State byte j is row j % 4 of column j / 4, so a column is one 32-bit
// lane and the row and column steps are shifts and rotations inside lanes.

using Plane = unsigned __int128;

// Plane k holds bit k of every byte of every block, at bit 8j+i for state byte j of block i.
struct Batch {
  Plane w[8];
};

// Copies a 32-bit pattern into all four column lanes; for example, rep32(0xFF) selects byte 0 (row
// 0) of every column.
constexpr Plane rep32(std::uint32_t v) {
  return Plane(v) | (Plane(v) << 32) | (Plane(v) << 64) | (Plane(v) << 96);
}

constexpr Plane kRow0 = rep32(0x000000FF);
constexpr Plane kRow1 = rep32(0x0000FF00);
constexpr Plane kRow2 = rep32(0x00FF0000);
constexpr Plane kRow3 = rep32(0xFF000000);

// Called only with 32, 64 and 96, so neither shift reaches 128 bits.
inline Plane rotr128(Plane x, int n) { return (x >> n) | (x << (128 - n)); }
inline Plane rotl128(Plane x, int n) { return (x << n) | (x >> (128 - n)); }

// Byte r of each column takes byte (r + k) % 4 of the same column.
inline Plane col_rot1(Plane x) {
  // The masks drop the bytes that crossed in from the neighbouring lane; for example, a lane
  // 0xDDCCBBAA becomes 0xAADDCCBB.
  return ((x >> 8) & rep32(0x00FFFFFF)) | ((x << 24) & rep32(0xFF000000));
}
inline Plane col_rot2(Plane x) {
  return ((x >> 16) & rep32(0x0000FFFF)) | ((x << 16) & rep32(0xFFFF0000));
}
inline Plane col_rot3(Plane x) {
  return ((x >> 24) & rep32(0x000000FF)) | ((x << 8) & rep32(0xFFFFFF00));
}

// All planes are cleared first, so the lanes of blocks that are not loaded (num_blocks below the
// batch size) stay zero. Input blocks are read as consecutive 16-byte runs.
void aes_nohw_transpose_in(Batch* b, const std::uint8_t* blocks, std::size_t num_blocks) {
  CRYPTO_CHECK(num_blocks <= AES_NOHW_BATCH_SIZE);
  for (auto& p : b->w) p = 0;
  for (std::size_t i = 0; i < num_blocks; i++) {
    for (int j = 0; j < 16; j++) {
      unsigned v = blocks[16 * i + j];
      for (int k = 0; k < 8; k++) b->w[k] |= Plane((v >> k) & 1) << (8 * j + i);
    }
  }
}

// Gathers bit i of byte j from each plane k, undoing aes_nohw_transpose_in for block i alone.
void aes_nohw_extract_block(const Batch* b, std::size_t i, std::uint8_t out[16]) {
  CRYPTO_CHECK(i < AES_NOHW_BATCH_SIZE);
  for (int j = 0; j < 16; j++) {
    unsigned v = 0;
    for (int k = 0; k < 8; k++) v |= unsigned((b->w[k] >> (8 * j + i)) & 1) << k;
    out[j] = static_cast<std::uint8_t>(v);
  }
}

// GF(2^8) arithmetic on planes modulo x^8 + x^4 + x^3 + x + 1.
inline void gf_reduce(Plane p[15], Plane r[8]) {
  // Folds degrees 14 down to 8 using x^8 = x^4 + x^3 + x + 1, from high to low, so a bit folded
  // into degrees 8 to 10 is itself folded on a later pass.
  for (int k = 14; k >= 8; k--) {
    p[k - 4] ^= p[k];
    p[k - 5] ^= p[k];
    p[k - 7] ^= p[k];
    p[k - 8] ^= p[k];
  }
  for (int i = 0; i < 8; i++) r[i] = p[i];
}

// In GF(2), AND is multiplication and XOR is addition, so each plane pair multiplies all bytes of
// all blocks at once.
inline void gf_mul(const Plane a[8], const Plane b[8], Plane r[8]) {
  Plane p[15] = {};
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 8; j++) p[i + j] ^= a[i] & b[j];
  gf_reduce(p, r);
}

// In characteristic 2 the cross terms cancel, so squaring only moves bit i to degree 2i.
inline void gf_sq(const Plane a[8], Plane r[8]) {
  Plane p[15] = {};
  for (int i = 0; i < 8; i++) p[2 * i] = a[i];
  gf_reduce(p, r);
}

// a^254, the multiplicative inverse (0 stays 0).
void gf_inv(const Plane x[8], Plane r[8]) {
  // Chain: x^2, x^3, x^6, x^7, x^14, x^15, three squarings to x^120, times x^7 for x^127, squared
  // for x^254. Since x^255 = 1 for nonzero x, x^254 is the inverse, reached with no branch or
  // table that depends on the data.
  Plane x2[8], x3[8], x6[8], x7[8], x14[8], x15[8], t[8], t2[8], x127[8];
  gf_sq(x, x2);
  gf_mul(x2, x, x3);
  gf_sq(x3, x6);
  gf_mul(x6, x, x7);
  gf_sq(x7, x14);
  gf_mul(x14, x, x15);
  gf_sq(x15, t);
  gf_sq(t, t2);
  gf_sq(t2, t);  // x^120
  gf_mul(t, x7, x127);
  gf_sq(x127, r);
}

void aes_nohw_sub_bytes(Batch* b) {
  Plane inv[8];
  gf_inv(b->w, inv);
  // Affine map with constant 0x63 (bits 0, 1, 5, 6).
  for (int i = 0; i < 8; i++) {
    // Output bit i XORs inverse bits i and i+4 to i+7 (mod 8); where 0x63 has a set bit, the whole
    // plane is complemented, which flips that bit in every byte at once.
    Plane s = inv[i] ^ inv[(i + 4) & 7] ^ inv[(i + 5) & 7] ^ inv[(i + 6) & 7] ^ inv[(i + 7) & 7];
    if ((0x63 >> i) & 1) s = ~s;
    b->w[i] = s;
  }
}

void aes_nohw_inv_sub_bytes(Batch* b) {
  Plane t[8];
  // Inverse affine map with constant 0x05 (bits 0 and 2).
  for (int i = 0; i < 8; i++) {
    // The inverse affine map runs before the inversion, the reverse of the order used in
    // aes_nohw_sub_bytes.
    Plane s = b->w[(i + 2) & 7] ^ b->w[(i + 5) & 7] ^ b->w[(i + 7) & 7];
    if ((0x05 >> i) & 1) s = ~s;
    t[i] = s;
  }
  gf_inv(t, b->w);
}

void aes_nohw_shift_rows(Batch* b) {
  // Row r of column c takes row r of column c+r mod 4: rotating right by 32r brings that column's
  // lane onto column c, and the row mask keeps only row r.
  for (auto& p : b->w)
    p = (p & kRow0) | (rotr128(p, 32) & kRow1) | (rotr128(p, 64) & kRow2) |
        (rotr128(p, 96) & kRow3);
}

void aes_nohw_inv_shift_rows(Batch* b) {
  // Rotating left instead takes row r from column c−r, which undoes aes_nohw_shift_rows.
  for (auto& p : b->w)
    p = (p & kRow0) | (rotl128(p, 32) & kRow1) | (rotl128(p, 64) & kRow2) |
        (rotl128(p, 96) & kRow3);
}

// Multiplies every byte by x: each bit moves up one plane, and plane 7, the bit shifted out, is
// folded back as 0x1B into bits 0, 1, 3 and 4.
inline void xtime_planes(const Plane a[8], Plane r[8]) {
  r[0] = a[7];
  r[1] = a[0] ^ a[7];
  r[2] = a[1];
  r[3] = a[2] ^ a[7];
  r[4] = a[3] ^ a[7];
  r[5] = a[4];
  r[6] = a[5];
  r[7] = a[6];
}

// Each byte r becomes 2·a_r ⊕ 3·a_{r+1} ⊕ a_{r+2} ⊕ a_{r+3}, computed as xtime(a_r ⊕ a_{r+1}) ⊕
// a_{r+1} ⊕ a_{r+2} ⊕ a_{r+3}, so only one xtime is needed.
void aes_nohw_mix_columns(Batch* b) {
  Plane t[8], r1[8], x[8];
  for (int i = 0; i < 8; i++) {
    r1[i] = col_rot1(b->w[i]);
    t[i] = b->w[i] ^ r1[i];
  }
  xtime_planes(t, x);
  for (int i = 0; i < 8; i++) b->w[i] = x[i] ^ r1[i] ^ col_rot2(b->w[i]) ^ col_rot3(b->w[i]);
}

// InvMixColumns = MixColumns after multiplying each column by {05, 00, 04, 00}.
void aes_nohw_inv_mix_columns(Batch* b) {
  Plane t[8], x2[8], x4[8];
  // t = a_r ⊕ a_{r+2}; two xtimes give 4·t, and XORing it in leaves 5·a_r ⊕ 4·a_{r+2}.
  for (int i = 0; i < 8; i++) t[i] = b->w[i] ^ col_rot2(b->w[i]);
  xtime_planes(t, x2);
  xtime_planes(x2, x4);
  for (int i = 0; i < 8; i++) b->w[i] ^= x4[i];
  aes_nohw_mix_columns(b);
}

struct RoundKeys {
  // Fifteen entries: 14 rounds for 256-bit keys plus the initial key.
  Batch k[15];
};

// Reads 4·(rounds+1) schedule words. Each byte of plane i becomes 0xFF or 0x00 from bit i of the
// round-key byte, so one XOR applies the same key to every block lane; for example, a key byte
// 0x05 gives 0xFF in planes 0 and 2.
void aes_nohw_expand_round_keys(const AesKey* key, RoundKeys* out) {
  for (unsigned r = 0; r <= key->rounds; r++) {
    std::uint8_t rk[16];
    std::memcpy(rk, &key->round_keys[4 * r], 16);
    for (int i = 0; i < 8; i++) {
      Plane p = 0;
      for (int j = 0; j < 16; j++) {
        Plane byte = Plane(std::uint8_t(0u - ((rk[j] >> i) & 1u)));
        p |= byte << (8 * j);
      }
      out->k[r].w[i] = p;
    }
  }
}

inline void add_round_key(Batch* b, const Batch* k) {
  for (int i = 0; i < 8; i++) b->w[i] ^= k->w[i];
}

void aes_nohw_encrypt_batch(const RoundKeys* keys, unsigned rounds, Batch* b) {
  // Round key r is added before that round's SubBytes, so the loop covers the rounds that include
  // MixColumns, and the final round leaves it out and ends with key `rounds`.
  for (unsigned r = 0; r + 1 < rounds; r++) {
    add_round_key(b, &keys->k[r]);
    aes_nohw_sub_bytes(b);
    aes_nohw_shift_rows(b);
    aes_nohw_mix_columns(b);
  }
  add_round_key(b, &keys->k[rounds - 1]);
  aes_nohw_sub_bytes(b);
  aes_nohw_shift_rows(b);
  add_round_key(b, &keys->k[rounds]);
}

// Undoes encryption step by step in exact reverse, using the encryption schedule as it stands.
void aes_nohw_decrypt_batch(const RoundKeys* keys, unsigned rounds, Batch* b) {
  add_round_key(b, &keys->k[rounds]);
  aes_nohw_inv_shift_rows(b);
  aes_nohw_inv_sub_bytes(b);
  // r is unsigned: after the pass with r = 1 it becomes 0 and the test ends the loop.
  for (unsigned r = rounds - 1; r >= 1; r--) {
    add_round_key(b, &keys->k[r]);
    aes_nohw_inv_mix_columns(b);
    aes_nohw_inv_shift_rows(b);
    aes_nohw_inv_sub_bytes(b);
  }
  add_round_key(b, &keys->k[0]);
}

}  // namespace

namespace aes_internal {

// The word's four bytes become the first bytes of block 0, with the rest zero, so the bit-sliced
// SubBytes serves key expansion; memcpy keeps the word's byte order in memory.
std::uint32_t nohw_sub_word(std::uint32_t w) {
  std::uint8_t block[16] = {};
  std::memcpy(block, &w, 4);
  Batch b;
  aes_nohw_transpose_in(&b, block, 1);
  aes_nohw_sub_bytes(&b);
  aes_nohw_extract_block(&b, 0, block);
  std::uint32_t r;
  std::memcpy(&r, block, 4);
  mem_cleanse(&b, sizeof b);
  return r;
}

// Returns 10, 12 or 14 rounds, or 0 without writing w for any other size. w must hold 4·(rounds+1)
// words, for example 60 for 256 bits; sub lets each implementation supply its own SubWord.
unsigned expand_key(const std::uint8_t* user_key, unsigned bits, std::uint32_t* w, SubWordFn sub) {
  unsigned nk, rounds;
  switch (bits) {
    case 128:
      nk = 4;
      rounds = 10;
      break;
    case 192:
      nk = 6;
      rounds = 12;
      break;
    case 256:
      nk = 8;
      rounds = 14;
      break;
    default:
      return 0;
  }
  std::memcpy(w, user_key, 4 * nk);
  std::uint32_t rcon = 1;
  const unsigned total = 4 * (rounds + 1);
  for (unsigned i = nk; i < total; i++) {
    std::uint32_t t = w[i - 1];
    // Every nk-th word gets RotWord, SubWord and the round constant; with 256-bit keys (nk 8),
    // words with i % 8 == 4 also get SubWord.
    if (i % nk == 0) {
      t = sub((t >> 8) | (t << 24)) ^ rcon;  // RotWord on little-endian words is a right rotation
      // The mask is all ones only when bit 7 of rcon is set, so 0x80 becomes 0x100 ^ 0x11B = 0x1B,
      // and 0x1B becomes 0x36.
      rcon = (rcon << 1) ^ (0x11B & (0u - (rcon >> 7)));
    } else if (nk > 6 && i % nk == 4) {
      t = sub(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  return rounds;
}

void invert_schedule(const std::uint32_t* enc, unsigned fips_rounds, std::uint32_t* dec,
                     void (*inv_mix)(std::uint8_t block[16])) {
  // Decryption round r takes encryption round fips_rounds−r, with inv_mix applied to every round
  // key except the first and the last.
  for (unsigned r = 0; r <= fips_rounds; r++) {
    std::uint8_t blk[16];
    std::memcpy(blk, &enc[4 * (fips_rounds - r)], 16);
    if (r != 0 && r != fips_rounds) inv_mix(blk);
    std::memcpy(&dec[4 * r], blk, 16);
    mem_cleanse(blk, sizeof blk);
  }
}

}  // namespace aes_internal

int aes_nohw_set_encrypt_key(const std::uint8_t* user_key, unsigned bits, AesKey* key) {
  unsigned rounds =
      aes_internal::expand_key(user_key, bits, key->round_keys, aes_internal::nohw_sub_word);
  // An unsupported size returns 1 and leaves the rounds field untouched.
  if (rounds == 0) return 1;
  key->rounds = rounds;
  return 0;
}

void aes_nohw_encrypt_block(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key) {
  RoundKeys keys;
  // Each single-block call rebuilds all bit-sliced round keys and fills only one lane of the
  // batch.
  aes_nohw_expand_round_keys(key, &keys);
  Batch b;
  aes_nohw_transpose_in(&b, in, 1);
  aes_nohw_encrypt_batch(&keys, key->rounds, &b);
  aes_nohw_extract_block(&b, 0, out);
  mem_cleanse(&keys, sizeof keys);
  mem_cleanse(&b, sizeof b);
}

void aes_nohw_decrypt_block(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key) {
  RoundKeys keys;
  aes_nohw_expand_round_keys(key, &keys);
  Batch b;
  aes_nohw_transpose_in(&b, in, 1);
  aes_nohw_decrypt_batch(&keys, key->rounds, &b);
  aes_nohw_extract_block(&b, 0, out);
  mem_cleanse(&keys, sizeof keys);
  mem_cleanse(&b, sizeof b);
}

// Only the last four bytes of ivec count, as a big-endian counter that wraps modulo 2^32; the
// first 12 bytes are copied unchanged and ivec is not advanced. For example, 20 blocks run as
// batches of 8, 8 and 4, with counters ctr to ctr+7, ctr+8 to ctr+15, and ctr+16 to ctr+19.
void aes_nohw_ctr32_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           const AesKey* key, const std::uint8_t ivec[16]) {
  if (blocks == 0) return;
  RoundKeys keys;
  aes_nohw_expand_round_keys(key, &keys);
  std::uint32_t ctr = load_be32(ivec + 12);
  std::uint8_t ctrs[16 * AES_NOHW_BATCH_SIZE];
  Batch b;
  while (blocks > 0) {
    std::size_t todo = blocks < AES_NOHW_BATCH_SIZE ? blocks : AES_NOHW_BATCH_SIZE;
    for (std::size_t i = 0; i < todo; i++) {
      std::memcpy(ctrs + 16 * i, ivec, 12);
      store_be32(ctrs + 16 * i + 12, ctr + std::uint32_t(i));
    }
    aes_nohw_transpose_in(&b, ctrs, todo);
    aes_nohw_encrypt_batch(&keys, key->rounds, &b);
    for (std::size_t i = 0; i < todo; i++) {
      std::uint8_t ks[16];
      aes_nohw_extract_block(&b, i, ks);
      for (int j = 0; j < 16; j++) out[16 * i + j] = in[16 * i + j] ^ ks[j];
    }
    // Advances by eight, one full batch; only the last batch can be shorter, so the counters it
    // skips are never used.
    ctr += 8;
    in += 16 * todo;
    out += 16 * todo;
    blocks -= todo;
  }
  mem_cleanse(&keys, sizeof keys);
  mem_cleanse(&b, sizeof b);
}

void aes_nohw_ecb_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                 const AesKey* key) {
  if (blocks == 0) return;
  // The bit-sliced round keys are built once for all the batches.
  RoundKeys keys;
  aes_nohw_expand_round_keys(key, &keys);
  Batch b;
  while (blocks > 0) {
    const std::size_t todo = blocks < AES_NOHW_BATCH_SIZE ? blocks : AES_NOHW_BATCH_SIZE;
    aes_nohw_transpose_in(&b, in, todo);
    aes_nohw_encrypt_batch(&keys, key->rounds, &b);
    for (std::size_t i = 0; i < todo; i++) aes_nohw_extract_block(&b, i, out + 16 * i);
    in += 16 * todo;
    out += 16 * todo;
    blocks -= todo;
  }
  mem_cleanse(&keys, sizeof keys);
  mem_cleanse(&b, sizeof b);
}

namespace {

void aes_ni_ecb_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                               const AesKey* key) {
  aes_ni_ecb_crypt(in, out, 16 * blocks, key, AES_ENCRYPT);
}

void aes_vperm_ecb_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                  const AesKey* key) {
  for (std::size_t i = 0; i < blocks; i++) aes_vperm_encrypt_block(in + 16 * i, out + 16 * i, key);
}

}  // namespace

// Matches the block function by pointer identity. Any other pointer, the portable one included,
// gets the portable ECB routine, so the key must come from the same implementation as the block
// pointer.
AesEcbBlocksFn aes_ecb_blocks_for(AesBlockFn block) {
  if (block == aes_ni_encrypt_block) return aes_ni_ecb_encrypt_blocks;
  if (block == aes_vperm_encrypt_block) return aes_vperm_ecb_encrypt_blocks;
  return aes_nohw_ecb_encrypt_blocks;
}

// ---------------------------------------------------------------------------------------------
// Dispatch.

int aes_set_encrypt_key(const std::uint8_t* user_key, unsigned bits, AesKey* key) {
  // Unsupported sizes return -2 before any implementation is chosen.
  if (bits != 128 && bits != 192 && bits != 256) return -2;
  if (cpu_has_aesni()) return aes_ni_set_encrypt_key(user_key, bits, key);
  if (cpu_has_ssse3()) return aes_vperm_set_encrypt_key(user_key, bits, key);
  return aes_nohw_set_encrypt_key(user_key, bits, key);
}

int aes_set_decrypt_key(const std::uint8_t* user_key, unsigned bits, AesKey* key) {
  if (bits != 128 && bits != 192 && bits != 256) return -2;
  if (cpu_has_aesni()) return aes_ni_set_decrypt_key(user_key, bits, key);
  if (cpu_has_ssse3()) return aes_vperm_set_decrypt_key(user_key, bits, key);
  // The portable decryption walks the encryption schedule backwards.
  return aes_nohw_set_encrypt_key(user_key, bits, key);
}

void aes_block_encrypt(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key) {
  if (cpu_has_aesni()) return aes_ni_encrypt_block(in, out, key);
  if (cpu_has_ssse3()) return aes_vperm_encrypt_block(in, out, key);
  aes_nohw_encrypt_block(in, out, key);
}

void aes_ecb_encrypt_block(const std::uint8_t in[16], std::uint8_t out[16], const AesKey* key,
                           int enc) {
  // A decryption key must come from aes_set_decrypt_key on the same CPU, because the decrypt call
  // is chosen by the same feature order.
  CRYPTO_CHECK(in && out && key);
  CRYPTO_CHECK((AES_ENCRYPT == enc) || (AES_DECRYPT == enc));
  if (enc == AES_ENCRYPT) return aes_block_encrypt(in, out, key);
  if (cpu_has_aesni()) return aes_ni_decrypt_block(in, out, key);
  if (cpu_has_ssse3()) return aes_vperm_decrypt_block(in, out, key);
  aes_nohw_decrypt_block(in, out, key);
}

void aes_cbc_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AesKey* key,
                   std::uint8_t iv[16], int enc) {
  CRYPTO_CHECK(in && out && key && iv);
  CRYPTO_CHECK((AES_ENCRYPT == enc) || (AES_DECRYPT == enc));
  // With len 0 the portable loop does nothing.
  CRYPTO_CHECK(len % 16 == 0);
  if (cpu_has_aesni()) return aes_ni_cbc_crypt(in, out, len, key, iv, enc);
  if (cpu_has_ssse3()) return aes_vperm_cbc_crypt(in, out, len, key, iv, enc);
  for (std::size_t i = 0; i < len; i += 16) {
    std::uint8_t block[16];
    if (enc == AES_ENCRYPT) {
      for (int j = 0; j < 16; j++) block[j] = in[i + j] ^ iv[j];
      aes_nohw_encrypt_block(block, out + i, key);
      // iv ends as the last ciphertext block, so a following call continues the same chain.
      std::memcpy(iv, out + i, 16);
    } else {
      // In place works: the ciphertext block is kept before the output overwrites it.
      std::uint8_t next_iv[16];
      std::memcpy(next_iv, in + i, 16);
      aes_nohw_decrypt_block(next_iv, block, key);
      for (int j = 0; j < 16; j++) out[i + j] = block[j] ^ iv[j];
      std::memcpy(iv, next_iv, 16);
    }
  }
}

// The CTR function is returned and, when the out pointers are non-null, the block function and the
// aesni flag as well, all set up with the same key for the same implementation.
AesCtr32Fn aes_ctr_set_key_only(AesKey* key, AesBlockFn* out_block, bool* out_is_aesni,
                                const std::uint8_t* user_key, std::size_t key_bytes) {
  CRYPTO_CHECK(key_bytes == 128 / 8 || key_bytes == 192 / 8 || key_bytes == 256 / 8);
  const unsigned bits = unsigned(key_bytes * 8);
  AesBlockFn block;
  AesCtr32Fn ctr;
  bool is_aesni = false;
  if (cpu_has_aesni()) {
    aes_ni_set_encrypt_key(user_key, bits, key);
    block = aes_ni_encrypt_block;
    ctr = aes_ni_ctr32_blocks;
    is_aesni = true;
  } else if (cpu_has_ssse3()) {
    aes_vperm_set_encrypt_key(user_key, bits, key);
    block = aes_vperm_encrypt_block;
    ctr = aes_vperm_ctr32_blocks;
  } else {
    aes_nohw_set_encrypt_key(user_key, bits, key);
    block = aes_nohw_encrypt_block;
    ctr = aes_nohw_ctr32_blocks;
  }
  if (out_block) *out_block = block;
  if (out_is_aesni) *out_is_aesni = is_aesni;
  return ctr;
}

// Uses the same test order as the dispatchers, so the name is that of the implementation they
// choose.
const char* aes_impl_name() {
  if (cpu_has_aesni()) return "aesni";
  if (cpu_has_ssse3()) return "vperm";
  return "nohw";
}

}  // namespace crypto
