/*
 * MD5 block compression and the public MD5 functions. md5_init, md5_update and md5_final go
 * through md32_update and md32_final with the portable block routine. md5_get_state and
 * md5_init_from_state export and reload the chain words and bit count, but only at a 64-byte block
 * boundary, so no buffered bytes need carrying across.
 */
#include <cstring>

#include "crypto/core/mem.h"
#include "crypto/digest/internal/sha_impl.h"
#include "crypto/digest/sha.h"

namespace crypto {

namespace internal {

// Processes num 64-byte blocks: 64 steps in four groups of 16, each choosing a boolean function
// and a message-word index g. Examples of g: step 17 gives (85+1)%16 = 6, step 33 gives (99+5)%16
// = 8, and step 49 gives 343%16 = 7.
void md5_block_asm(std::uint32_t h[4], const std::uint8_t* data, std::size_t num) noexcept {
  static constexpr std::uint32_t K[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
      0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
      0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
      0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
      0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
      0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
      0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
      0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
      0xeb86d391};
  static constexpr unsigned S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                     5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                     4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                     6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  std::uint32_t M[16];
  for (; num > 0; --num, data += 64) {
    for (int i = 0; i < 16; ++i) M[i] = load_le32(data + 4 * i);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
      std::uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      // Each step computes the new b and shifts d<-c, c<-b, a<-old d, so the roles rotate without
      // renaming variables.
      const std::uint32_t t = d;
      d = c;
      c = b;
      b = b + rotl32(a + f + K[i] + M[g], S[i]);
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
  cleanse(M, sizeof M);
}

}  // namespace internal

using namespace internal;

namespace {
void md5_block_fn(std::uint32_t* h, const std::uint8_t* d, std::size_t n) noexcept {
  md5_block_asm(h, d, n);
}
}  // namespace

int md5_init(Md5State* s) noexcept {
  // Zeroing clears the length, the buffer and num together.
  std::memset(s, 0, sizeof *s);
  s->h[0] = 0x67452301;
  s->h[1] = 0xefcdab89;
  s->h[2] = 0x98badcfe;
  s->h[3] = 0x10325476;
  return 1;
}

int md5_update(Md5State* s, const void* data, std::size_t len) noexcept {
  md32_update(md5_block_fn, s->h, s->data, &s->num, &s->len_hi, &s->len_lo,
              static_cast<const std::uint8_t*>(data), len);
  return 1;
}

int md5_final(std::uint8_t out[MD5_DIGEST_LENGTH], Md5State* s) noexcept {
  md32_final(md5_block_fn, s->h, s->data, &s->num, s->len_hi, s->len_lo, false);
  for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, s->h[i]);
  return 1;
}

int md5_get_state(const Md5State* s, std::uint8_t out[16], std::uint64_t* bits) noexcept {
  // len_lo alone decides the block-boundary test, because 2^32 is a multiple of 512 and so len_lo
  // % 512 equals the full 64-bit count mod 512. At a boundary, num is 0 and nothing is buffered.
  if (s->len_lo % 512 != 0) return 0;
  // The words are exported big-endian, and md5_init_from_state reads them back the same way.
  for (int i = 0; i < 4; ++i) store_be32(out + 4 * i, s->h[i]);
  *bits = (std::uint64_t(s->len_hi) << 32) | s->len_lo;
  return 1;
}

int md5_init_from_state(Md5State* s, const std::uint8_t in[16], std::uint64_t bits) noexcept {
  if (bits % 512 != 0) return 0;
  // Zeroing leaves num at 0 and the buffer empty, which matches the block boundary that the bit
  // count describes.
  std::memset(s, 0, sizeof *s);
  for (int i = 0; i < 4; ++i) s->h[i] = load_be32(in + 4 * i);
  s->len_hi = static_cast<std::uint32_t>(bits >> 32);
  s->len_lo = static_cast<std::uint32_t>(bits);
  return 1;
}

}  // namespace crypto
