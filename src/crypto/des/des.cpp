// DES (FIPS 46-3) and three-key TDEA in encrypt-decrypt-encrypt order (SP 800-67). A legacy
// cipher kept as library surface; it uses lookup tables indexed by key and data like the
// standard's own description.

#include "crypto/des/des.h"
#include "crypto/core/byteorder.h"

#include <array>
#include <cstring>

namespace crypto {

namespace {

// Each table entry is a 1-based input bit position counted from the most significant bit, the form
// permute reads. For example, kIp[0] = 58 makes input bit 58, which is in >> 6 for a 64-bit input,
// the top bit of the output.
constexpr std::uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                  62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                  57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// kFp undoes kIp, so final_permutation(initial_permutation(x)) gives back x. des3_encrypt_block
// relies on this to run three key schedules between a single pair of permutations.
constexpr std::uint8_t kFp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                  38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                  36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                  34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Expands the 32-bit half to 48 bits. Entries at the ends of each six-bit group repeat bits of the
// neighbouring groups, and the first entry, 32, wraps the lowest bit of R to the top.
constexpr std::uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                 12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
// Applied only inside make_sp, at compile time, never per round.
constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// The table skips positions 8, 16, ..., 64, the low bit of each key byte, which is why parity bits
// have no effect. The first 28 outputs form C and the last 28 form D.
constexpr std::uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Picks 48 of the 56 bits of C followed by D, dropping eight, to give one round key.
constexpr std::uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so C and D rotate back to their starting values after the sixteenth
// round.
constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each S-box is four rows of sixteen, stored row after row. make_sp picks the row from the outer
// two input bits and the column from the middle four.
constexpr std::uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Bit n (1 = most significant) of a width-bit value.
constexpr std::uint64_t permute(std::uint64_t in, int in_width, const std::uint8_t* table,
                                int out_width) {
  std::uint64_t out = 0;
  // Output is built most significant bit first. Entry n reads in >> (in_width - n), so an entry
  // equal to in_width reads bit 0.
  for (int i = 0; i < out_width; i++) out = (out << 1) | ((in >> (in_width - table[i])) & 1);
  return out;
}

// S-box j combined with the P permutation, indexed by the 6 input bits.
constexpr std::array<std::array<std::uint32_t, 64>, 8> make_sp() {
  std::array<std::array<std::uint32_t, 64>, 8> sp{};
  for (int j = 0; j < 8; j++)
    for (int v = 0; v < 64; v++) {
      // For v = 33 (binary 100001), row = 2 | 1 = 3 and col = 0, the first entry of the last row.
      const int row = ((v >> 4) & 2) | (v & 1);
      const int col = (v >> 1) & 15;
      // S-box j's four output bits are placed at bits 31 - 4j down to 28 - 4j before P. P only
      // moves bits, so P of the whole S output equals the OR of the eight per-box results, which
      // is what feistel uses.
      const std::uint32_t s = std::uint32_t(kS[j][16 * row + col]) << (28 - 4 * j);
      sp[j][v] = std::uint32_t(permute(s, 32, kP, 32));
    }
  return sp;
}
// Built at compile time, since a constexpr variable must be constant-initialized.
constexpr auto kSp = make_sp();

inline std::uint32_t feistel(std::uint32_t r, const std::uint32_t k[2]) {
  const std::uint64_t e = permute(r, 32, kE, 48);
  // The round key's two 24-bit words rejoin as one 48-bit value, k[0] on top, to line up with e.
  const std::uint64_t x = e ^ ((std::uint64_t(k[0]) << 24) | k[1]);
  std::uint32_t out = 0;
  // Six-bit group j of x is bits 47 - 6j down to 42 - 6j, so j = 0 takes the top group and j = 7
  // the bottom one.
  for (int j = 0; j < 8; j++) out |= kSp[j][(x >> (42 - 6 * j)) & 63];
  return out;
}

inline std::uint64_t words_to_block(const std::uint32_t data[2]) {
  std::uint64_t b = 0;
  // Byte i of the block is byte i % 4 of word i / 4, counted from the low end. The first byte ends
  // up most significant, so the 64-bit value is the eight bytes read big-endian, the order the bit
  // tables number.
  for (int i = 0; i < 8; i++) b = (b << 8) | ((data[i / 4] >> (8 * (i % 4))) & 0xFF);
  return b;
}
inline void block_to_words(std::uint64_t b, std::uint32_t data[2]) {
  // Clearing first is needed because the loop ORs bytes into the words.
  data[0] = data[1] = 0;
  for (int i = 0; i < 8; i++)
    data[i / 4] |= std::uint32_t((b >> (56 - 8 * i)) & 0xFF) << (8 * (i % 4));
}

// After the initial permutation the words hold L (data[0]) and R (data[1]).
void initial_permutation(std::uint32_t data[2]) {
  // After kIp the top 32 bits are L and the bottom 32 are R.
  const std::uint64_t b = permute(words_to_block(data), 64, kIp, 64);
  data[0] = std::uint32_t(b >> 32);
  data[1] = std::uint32_t(b);
}
void final_permutation(std::uint32_t data[2]) {
  // Reads data[0] as the top half. des_encrypt_rounds left R16 there, which gives the R16 L16
  // pre-output the final permutation expects.
  const std::uint64_t b = (std::uint64_t(data[0]) << 32) | data[1];
  block_to_words(permute(b, 64, kFp, 64), data);
}

void bytes_to_words(const std::uint8_t in[8], std::uint32_t data[2]) {
  std::memcpy(data, in, 8);  // little-endian words
}
void words_to_bytes(const std::uint32_t data[2], std::uint8_t out[8]) { std::memcpy(out, data, 8); }

}  // namespace

void des_set_key(const std::uint8_t key[8], DesKeySchedule* schedule) {
  // load_be64 makes key byte 0 the top byte, so PC-1 bit 1 is its most significant bit.
  const std::uint64_t cd = permute(load_be64(key), 64, kPc1, 56);
  // C takes bits 55 .. 28 of the 56-bit result and D takes bits 27 .. 0.
  std::uint32_t c = std::uint32_t(cd >> 28) & 0xFFFFFFF, d = std::uint32_t(cd) & 0xFFFFFFF;
  for (int i = 0; i < 16; i++) {
    for (int s = 0; s < kShifts[i]; s++) {
      // Rotates left within 28 bits; the mask discards the copy that moved past bit 27.
      c = ((c << 1) | (c >> 27)) & 0xFFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0xFFFFFFF;
    }
    const std::uint64_t k = permute((std::uint64_t(c) << 28) | d, 56, kPc2, 48);
    // The 48-bit round key is kept as two 24-bit halves, which feistel joins again.
    schedule->subkeys[i][0] = std::uint32_t(k >> 24) & 0xFFFFFF;
    schedule->subkeys[i][1] = std::uint32_t(k) & 0xFFFFFF;
  }
}

void des_encrypt_rounds(std::uint32_t data[2], const DesKeySchedule* ks, int enc) {
  std::uint32_t l = data[0], r = data[1];
  for (int i = 0; i < 16; i++) {
    // Decryption runs the same rounds with the round keys in reverse order, 15 down to 0.
    const std::uint32_t* k = ks->subkeys[enc ? i : 15 - i];
    const std::uint32_t t = r;
    r = l ^ feistel(r, k);
    l = t;
  }
  data[0] = r;  // the halves swap after the last round
  data[1] = l;
}

void des_encrypt_block(std::uint32_t data[2], const DesKeySchedule* ks, int enc) {
  initial_permutation(data);
  des_encrypt_rounds(data, ks, enc);
  final_permutation(data);
}

void des3_encrypt_block(std::uint32_t data[2], const DesKeySchedule* ks1, const DesKeySchedule* ks2,
                        const DesKeySchedule* ks3) {
  // The three passes share one initial and one final permutation. Each rounds call ends with its
  // halves swapped, which is exactly what the next call would see after a final and then an
  // initial permutation, and those two cancel.
  initial_permutation(data);
  des_encrypt_rounds(data, ks1, DES_ENCRYPT);
  des_encrypt_rounds(data, ks2, DES_DECRYPT);
  des_encrypt_rounds(data, ks3, DES_ENCRYPT);
  final_permutation(data);
}

void des3_decrypt_block(std::uint32_t data[2], const DesKeySchedule* ks1, const DesKeySchedule* ks2,
                        const DesKeySchedule* ks3) {
  initial_permutation(data);
  // Undoes the encryption by running its steps backwards: ks3 comes first and each direction is
  // flipped, with ks1 last.
  des_encrypt_rounds(data, ks3, DES_DECRYPT);
  des_encrypt_rounds(data, ks2, DES_ENCRYPT);
  des_encrypt_rounds(data, ks1, DES_DECRYPT);
  final_permutation(data);
}

void des_ecb_encrypt(const std::uint8_t in[8], std::uint8_t out[8], const DesKeySchedule* ks,
                     int enc) {
  std::uint32_t d[2];
  bytes_to_words(in, d);
  des_encrypt_block(d, ks, enc);
  words_to_bytes(d, out);
}

void des3_ecb_encrypt(const std::uint8_t in[8], std::uint8_t out[8], const DesKeySchedule* ks1,
                      const DesKeySchedule* ks2, const DesKeySchedule* ks3, int enc) {
  std::uint32_t d[2];
  bytes_to_words(in, d);
  // Any nonzero enc selects encryption.
  if (enc)
    des3_encrypt_block(d, ks1, ks2, ks3);
  else
    des3_decrypt_block(d, ks1, ks2, ks3);
  words_to_bytes(d, out);
}

namespace {

template <typename Enc, typename Dec>
void cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t length, std::uint8_t ivec[8],
         int enc, Enc encrypt, Dec decrypt) {
  std::uint8_t iv[8];
  // Works on a local copy of the chaining value and writes it back only at the end.
  std::memcpy(iv, ivec, 8);
  if (enc) {
    while (length > 0) {
      const std::size_t n = length < 8 ? length : 8;
      std::uint8_t b[8] = {};
      // Each block is copied to a local buffer before its output is written, so in and out may be
      // the same buffer.
      std::memcpy(b, in, n);  // a final partial block is zero-padded
      for (int i = 0; i < 8; i++) b[i] ^= iv[i];
      std::uint32_t d[2];
      bytes_to_words(b, d);
      encrypt(d);
      words_to_bytes(d, out);
      // The ciphertext just written becomes the next chaining value.
      std::memcpy(iv, out, 8);
      in += n;
      // out always advances by a whole block. For length 13 the loop takes 8 and then 5 input
      // bytes, yet writes 16 output bytes.
      out += 8;
      length -= n;
    }
  } else {
    while (length > 0) {
      const std::size_t n = length < 8 ? length : 8;
      std::uint8_t c[8], p[8];
      // The input must therefore hold whole blocks even when length does not.
      std::memcpy(c, in, 8);  // a partial length still reads a whole block
      std::uint32_t d[2];
      bytes_to_words(c, d);
      decrypt(d);
      words_to_bytes(d, p);
      // Only n bytes are written, so a partial final block leaves the output short of a full
      // block.
      for (std::size_t i = 0; i < n; i++) out[i] = p[i] ^ iv[i];
      // c was saved before out was written, so the chaining value stays correct when decrypting in
      // place.
      std::memcpy(iv, c, 8);
      in += 8;
      out += n;
      length -= n;
    }
  }
  // Storing the last ciphertext block back into ivec lets the next call continue the same chain.
  std::memcpy(ivec, iv, 8);
}

}  // namespace

void des_ncbc_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length,
                      const DesKeySchedule* ks, std::uint8_t ivec[8], int enc) {
  // The two lambdas fix the direction, so cbc only chooses, by enc, which of them to call.
  cbc(
      in, out, length, ivec, enc, [&](std::uint32_t* d) { des_encrypt_block(d, ks, DES_ENCRYPT); },
      [&](std::uint32_t* d) { des_encrypt_block(d, ks, DES_DECRYPT); });
}

void des3_cbc_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length,
                      const DesKeySchedule* ks1, const DesKeySchedule* ks2,
                      const DesKeySchedule* ks3, std::uint8_t ivec[8], int enc) {
  cbc(
      in, out, length, ivec, enc, [&](std::uint32_t* d) { des3_encrypt_block(d, ks1, ks2, ks3); },
      [&](std::uint32_t* d) { des3_decrypt_block(d, ks1, ks2, ks3); });
}

}  // namespace crypto
