/*
 * Implements MD4, RIPEMD-160 and a BLAKE2b with a fixed 32-byte digest: raw block functions in
 * internal, plus init/update/final wrappers over them. MD4 and RIPEMD-160 reuse the shared 64-byte
 * buffering of md32_update and md32_final through small adapter functions. They also borrow MD5's
 * and SHA-1's init routines, because their state structs have the same members in the same order.
 * BLAKE2b keeps its own 128-byte buffer and byte counter and always holds back the last block, so
 * blake2b256_final can compress it with the final flag set. Callers run init, any number of
 * updates, then final, all on one state.
 */
#include "crypto/digest/legacy.h"

#include <cstring>

#include "crypto/core/mem.h"
#include "crypto/digest/internal/sha_impl.h"
#include "crypto/digest/sha.h"

namespace crypto {

namespace internal {

// Compresses num consecutive 64-byte blocks into h, so data must hold num*64 bytes. Message words
// are read little-endian. Each step writes its result into b and shifts the other registers down
// (a=d, d=c, c=b), which takes the place of rotating the argument order. Every round is 16 steps,
// a multiple of 4, so the registers are back in their starting roles before the feed-forward into
// h.
void md4_block(std::uint32_t h[4], const std::uint8_t* data, std::size_t num) noexcept {
  std::uint32_t X[16];
  for (; num > 0; --num, data += 64) {
    for (int i = 0; i < 16; ++i) X[i] = load_le32(data + 4 * i);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    auto F = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
    auto G = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
      return (x & y) | (x & z) | (y & z);
    };
    auto H = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
    // The rotation amount is chosen by step index mod 4; for example, round-one step 6 rotates by
    // s1[2] = 11.
    static constexpr int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
    // Second-round word order walks X column by column as a 4x4 grid, so step 1 reads X[4] and
    // step 4 reads X[1].
    static constexpr int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    // Third-round word order; for example, step 1 reads X[8] and step 2 reads X[4].
    static constexpr int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = rotl32(a + F(b, c, d) + X[i], s1[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = rotl32(a + G(b, c, d) + X[o2[i]] + 0x5a827999, s2[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = rotl32(a + H(b, c, d) + X[o3[i]] + 0x6ed9eba1, s3[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
  // Wipes the message words of the last block; h keeps the running chain value.
  cleanse(X, sizeof X);
}

// Compresses num 64-byte blocks into h using two parallel lines of 80 steps over the same
// little-endian words. R1/R2 pick the message word for each step, S1/S2 the rotation, and K1/K2
// the constant for each group of 16 steps, for the left and right line respectively.
void ripemd160_block(std::uint32_t h[5], const std::uint8_t* data, std::size_t num) noexcept {
  static constexpr int R1[80] = {0, 1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15,
                                 7, 4,  13, 1,  10, 6,  15, 3,  12, 0, 9,  5,  2,  14, 11, 8,
                                 3, 10, 14, 4,  9,  15, 8,  1,  2,  7, 0,  6,  13, 11, 5,  12,
                                 1, 9,  11, 10, 0,  8,  12, 4,  13, 3, 7,  15, 14, 5,  6,  2,
                                 4, 0,  5,  9,  7,  12, 2,  10, 14, 1, 3,  8,  11, 6,  15, 13};
  static constexpr int R2[80] = {5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
                                 6,  11, 3,  7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
                                 15, 5,  1,  3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
                                 8,  6,  4,  1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14,
                                 12, 15, 10, 4, 1, 5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
  static constexpr int S1[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
                                 7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
                                 11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
                                 11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12,
                                 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
  static constexpr int S2[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
                                 9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
                                 9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
                                 15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8,
                                 8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
  static constexpr std::uint32_t K1[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc,
                                          0xa953fd4e};
  static constexpr std::uint32_t K2[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9,
                                          0x00000000};
  // Selects the boolean function by group j/16 (0..4). The right line calls it with 79-j, so it
  // runs the same five functions in reverse order: right-line step 0 gives 79/16 = 4 and takes the
  // default case.
  auto f = [](int j, std::uint32_t x, std::uint32_t y, std::uint32_t z) -> std::uint32_t {
    switch (j / 16) {
      case 0:
        return x ^ y ^ z;
      case 1:
        return (x & y) | (~x & z);
      case 2:
        return (x | ~y) ^ z;
      case 3:
        return (x & z) | (y & ~z);
      default:
        return x ^ (y | ~z);
    }
  };
  std::uint32_t X[16];
  for (; num > 0; --num, data += 64) {
    for (int i = 0; i < 16; ++i) X[i] = load_le32(data + 4 * i);
    std::uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
    std::uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
    // Each step writes into b and shifts a<-e, e<-d, d<-rotl(c,10), c<-b. Eighty steps is a
    // multiple of 5, so both lines end with their registers in their starting roles.
    for (int j = 0; j < 80; ++j) {
      std::uint32_t t = rotl32(al + f(j, bl, cl, dl) + X[R1[j]] + K1[j / 16], S1[j]) + el;
      al = el, el = dl, dl = rotl32(cl, 10), cl = bl, bl = t;
      t = rotl32(ar + f(79 - j, br, cr, dr) + X[R2[j]] + K2[j / 16], S2[j]) + er;
      ar = er, er = dr, dr = rotl32(cr, 10), cr = br, br = t;
    }
    // The feed-forward mixes the two lines crosswise: each new word adds one previous h word, one
    // left register and one right register. t holds the new h[0] until the old h[0] has been used
    // for h[4].
    const std::uint32_t t = h[1] + cl + dr;
    h[1] = h[2] + dl + er;
    h[2] = h[3] + el + ar;
    h[3] = h[4] + al + br;
    h[4] = h[0] + bl + cr;
    h[0] = t;
  }
  cleanse(X, sizeof X);
}

namespace {
// Used twice: as the starting chain value (after init XORs in the parameters) and as the upper
// half of the working vector in every compression.
constexpr std::uint64_t kBlake2bIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
// Message-word order for each of the 12 rounds; rows 10 and 11 repeat rows 0 and 1, so the round
// loop can index the table directly by round number.
constexpr std::uint8_t kSigma[12][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                         {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                         {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                         {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                         {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                         {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                         {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                         {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                         {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                         {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
                                         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                         {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};
}  // namespace

// Mixes one 128-byte block into s->h. inc is the number of real input bytes the block stands for
// (128, or the tail length for the last block) and is added to the 128-bit byte counter. last
// inverts v[14] to mark the final block.
void blake2b_compress(Blake2bState* s, const std::uint8_t block[128], std::uint64_t inc,
                      bool last) noexcept {
  s->t_lo += inc;
  // Carry into the high word: if t_lo was 2^64-64 and inc is 128, the sum wraps to 64, which is
  // below inc, so t_hi is incremented.
  if (s->t_lo < inc) ++s->t_hi;
  std::uint64_t m[16], v[16];
  // Message words are copied in host byte order, 8 bytes each.
  for (int i = 0; i < 16; ++i) std::memcpy(&m[i], block + 8 * i, 8);
  for (int i = 0; i < 8; ++i) {
    v[i] = s->h[i];
    v[i + 8] = kBlake2bIv[i];
  }
  v[12] ^= s->t_lo;
  v[13] ^= s->t_hi;
  if (last) v[14] = ~v[14];
  // Mixes four working words with two message words through add, XOR and rotate steps of 32, 24,
  // 16 and 63 bits.
  auto G = [&v](int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr64(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr64(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr64(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr64(v[b] ^ v[c], 63);
  };
  for (int r = 0; r < 12; ++r) {
    const std::uint8_t* S = kSigma[r];
    // The first four calls mix the columns of v seen as a 4x4 grid; the next four mix its
    // diagonals.
    G(0, 4, 8, 12, m[S[0]], m[S[1]]);
    G(1, 5, 9, 13, m[S[2]], m[S[3]]);
    G(2, 6, 10, 14, m[S[4]], m[S[5]]);
    G(3, 7, 11, 15, m[S[6]], m[S[7]]);
    G(0, 5, 10, 15, m[S[8]], m[S[9]]);
    G(1, 6, 11, 12, m[S[10]], m[S[11]]);
    G(2, 7, 8, 13, m[S[12]], m[S[13]]);
    G(3, 4, 9, 14, m[S[14]], m[S[15]]);
  }
  // The feed-forward folds both halves of the working vector into the chain value.
  for (int i = 0; i < 8; ++i) s->h[i] ^= v[i] ^ v[i + 8];
  cleanse(m, sizeof m);
  cleanse(v, sizeof v);
}

}  // namespace internal

using namespace internal;

namespace {
// Plain-pointer wrappers passed as the block callback to md32_update and md32_final.
void md4_block_fn(std::uint32_t* h, const std::uint8_t* d, std::size_t n) noexcept {
  md4_block(h, d, n);
}
void ripemd160_block_fn(std::uint32_t* h, const std::uint8_t* d, std::size_t n) noexcept {
  ripemd160_block(h, d, n);
}
}  // namespace

int md4_init(Md4State* s) noexcept {
  // The MD4 initial words are MD5's.
  static_assert(sizeof(Md4State) == sizeof(Md5State));
  // md5_init zeroes the whole struct and sets four h words. Because Md4State lists the same
  // members in the same order as Md5State, those writes land in the matching Md4State fields.
  return md5_init(reinterpret_cast<Md5State*>(s));
}

int md4_update(Md4State* s, const void* data, std::size_t len) noexcept {
  // The length is tracked in bits across len_lo/len_hi, and partial blocks wait in s->data until
  // 64 bytes are available.
  md32_update(md4_block_fn, s->h, s->data, &s->num, &s->len_hi, &s->len_lo,
              static_cast<const std::uint8_t*>(data), len);
  return 1;
}

int md4_final(std::uint8_t out[16], Md4State* s) noexcept {
  // Pads with the bit count stored little-endian, low word first; the digest is the four chain
  // words, each written little-endian.
  md32_final(md4_block_fn, s->h, s->data, &s->num, s->len_hi, s->len_lo, false);
  for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, s->h[i]);
  return 1;
}

int ripemd160_init(Ripemd160State* s) noexcept {
  // The RIPEMD-160 initial words are SHA-1's.
  static_assert(sizeof(Ripemd160State) == sizeof(Sha1State));
  // sha1_init sets five chain words and zeroes the rest, which works here because the member
  // layout matches Sha1State.
  return sha1_init(reinterpret_cast<Sha1State*>(s));
}

int ripemd160_update(Ripemd160State* s, const void* data, std::size_t len) noexcept {
  md32_update(ripemd160_block_fn, s->h, s->data, &s->num, &s->len_hi, &s->len_lo,
              static_cast<const std::uint8_t*>(data), len);
  return 1;
}

int ripemd160_final(std::uint8_t out[20], Ripemd160State* s) noexcept {
  // Same finish as MD4: little-endian length and output, but five words for a 20-byte digest.
  md32_final(ripemd160_block_fn, s->h, s->data, &s->num, s->len_hi, s->len_lo, false);
  for (int i = 0; i < 5; ++i) store_le32(out + 4 * i, s->h[i]);
  return 1;
}

// Zeroes the counter, buffer and fill level, then loads the IV into h before the parameter XOR.
void blake2b256_init(Blake2bState* s) noexcept {
  std::memset(s, 0, sizeof *s);
  std::memcpy(s->h, kBlake2bIv, sizeof s->h);
  s->h[0] ^= 0x01010000ULL ^ 32;  // parameter block: digest length 32, no key, fanout and depth 1
}

// Buffers input so a full block is compressed only once more bytes follow it; the last block, even
// a full one, stays in s->block for final. Example: with block_used 100 and len 300, 28 bytes fill
// the buffer and it is compressed, leaving 272. One block is then compressed straight from the
// input, leaving 144; since 144 > 128, a second is compressed, and 16 bytes stay buffered.
int blake2b256_update(Blake2bState* s, const void* data, std::size_t len) noexcept {
  if (len == 0) return 1;
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::size_t room = 128 - s->block_used;
  // This branch also covers exactly filling the block; the full block is held back rather than
  // compressed, because it may turn out to be the last.
  if (len <= room) {
    std::memcpy(s->block + s->block_used, in, len);
    s->block_used += len;
    return 1;
  }
  std::memcpy(s->block + s->block_used, in, room);
  in += room;
  len -= room;
  blake2b_compress(s, s->block, 128, false);
  s->block_used = 0;
  // Using strictly greater than 128 leaves a trailing full block in the buffer for
  // blake2b256_final.
  while (len > 128) {
    blake2b_compress(s, in, 128, false);
    in += 128;
    len -= 128;
  }
  std::memcpy(s->block, in, len);
  s->block_used = len;
  return 1;
}

// Zero-pads the held-back block and compresses it with last set and inc equal to its real length,
// so padding bytes are not counted. For empty input, block_used is 0, so one all-zero block is
// compressed with inc 0. The digest is the first 32 bytes of h in host byte order.
int blake2b256_final(std::uint8_t out[32], Blake2bState* s) noexcept {
  std::memset(s->block + s->block_used, 0, 128 - s->block_used);
  blake2b_compress(s, s->block, s->block_used, true);
  std::memcpy(out, s->h, 32);
  return 1;
}

}  // namespace crypto
