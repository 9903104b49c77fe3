// Portable Poly1305 in radix 2^26 with 32-bit limbs and 64-bit products.

#include "crypto/poly1305/poly1305.h"
#include "crypto/core/byteorder.h"

#include <cstring>

namespace crypto {

namespace {

// Per-message working state in radix 2^26: r is the clamped key as five 26-bit limbs, h is the
// accumulator in the same five limbs, buf holds an open block of buf_used bytes, and pad is the
// second key half added at the end.
struct Poly1305Working {
  std::uint32_t r[5];
  // Products whose limb weights reach 2^130 wrap around with a factor 5, because 2^130 is 5 modulo
  // 2^130 - 5, so these precomputed multiples replace r[1..4] in those terms.
  std::uint32_t r5[4];  // 5 * r[1..4]
  std::uint32_t h[5];
  std::uint8_t buf[16];
  std::uint64_t buf_used;
  std::uint8_t pad[16];
};
// The struct must fit after up to 63 bytes of alignment offset inside the 512-byte opaque buffer.
static_assert(sizeof(Poly1305Working) + 63 <= sizeof(Poly1305State));

// Rounds the buffer address up to a multiple of 64. For example, an address ending in 0x10 becomes
// one ending in 0x40, an offset of 48 bytes.
Poly1305Working* working(Poly1305State* s) {
  auto p = reinterpret_cast<std::uintptr_t>(s->opaque);
  return reinterpret_cast<Poly1305Working*>((p + 63) & ~std::uintptr_t(63));
}
const Poly1305Working* working(const Poly1305State* s) {
  return working(const_cast<Poly1305State*>(s));
}

// Whole blocks (len a multiple of 16) or one final partial block of 1..15 bytes.
void poly1305_process_blocks(Poly1305Working* st, const std::uint8_t* in, std::size_t len) {
  std::uint32_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], h3 = st->h[3], h4 = st->h[4];
  const std::uint64_t r0 = st->r[0], r1 = st->r[1], r2 = st->r[2], r3 = st->r[3], r4 = st->r[4];
  const std::uint64_t s1 = st->r5[0], s2 = st->r5[1], s3 = st->r5[2], s4 = st->r5[3];
  while (len > 0) {
    std::uint8_t block[16];
    std::uint32_t hibit;
    const std::uint8_t* m;
    if (len >= 16) {
      m = in;
      // 1 << 24 in limb 4 (weight 2^104) is the 2^128 bit added to each full block.
      hibit = 1u << 24;
      in += 16;
      len -= 16;
    } else {
      // A partial block of len bytes gets a 1 byte after its data and zeros above, which stands in
      // for the 2^128 bit. For 3 bytes, the marker is 2^24.
      std::memset(block, 0, 16);
      std::memcpy(block, in, len);
      block[len] = 1;
      m = block;
      hibit = 0;
      len = 0;
    }
    const std::uint32_t t0 = load_le32(m), t1 = load_le32(m + 4), t2 = load_le32(m + 8),
                        t3 = load_le32(m + 12);
    h0 += t0 & 0x3ffffff;
    h1 += ((t0 >> 26) | (t1 << 6)) & 0x3ffffff;
    h2 += ((t1 >> 20) | (t2 << 12)) & 0x3ffffff;
    h3 += ((t2 >> 14) | (t3 << 18)) & 0x3ffffff;
    h4 += (t3 >> 8) | hibit;

    // Each d is one 26-bit column of h * r, for example d0 = h0 r0 + 5 (h1 r4 + h2 r3 + h3 r2 + h4
    // r1).
    const std::uint64_t d0 = h0 * r0 + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1;
    std::uint64_t d1 = h0 * r1 + h1 * r0 + h2 * s4 + h3 * s3 + h4 * s2;
    std::uint64_t d2 = h0 * r2 + h1 * r1 + h2 * r0 + h3 * s4 + h4 * s3;
    std::uint64_t d3 = h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + h4 * s4;
    std::uint64_t d4 = h0 * r4 + h1 * r3 + h2 * r2 + h3 * r1 + h4 * r0;
    // Carries run from d0 up to d4, and d4's carry comes back into h0 times 5. This leaves h0
    // possibly above 26 bits, which the next block absorbs.
    d1 += d0 >> 26;
    d2 += d1 >> 26;
    d3 += d2 >> 26;
    d4 += d3 >> 26;
    h0 = std::uint32_t(d0) & 0x3ffffff;
    h1 = std::uint32_t(d1) & 0x3ffffff;
    h2 = std::uint32_t(d2) & 0x3ffffff;
    h3 = std::uint32_t(d3) & 0x3ffffff;
    h4 = std::uint32_t(d4) & 0x3ffffff;
    h0 += std::uint32_t(d4 >> 26) * 5;
  }
  st->h[0] = h0;
  st->h[1] = h1;
  st->h[2] = h2;
  st->h[3] = h3;
  st->h[4] = h4;
}

}  // namespace

void poly1305_begin(Poly1305State* state, const std::uint8_t key[32]) {
  Poly1305Working* st = working(state);
  const std::uint32_t t0 = load_le32(key), t1 = load_le32(key + 4), t2 = load_le32(key + 8),
                      t3 = load_le32(key + 12);
  st->r[0] = t0 & 0x3ffffff;
  // Each mask both cuts a 26-bit limb and applies the Poly1305 clamp on r.
  st->r[1] = ((t0 >> 26) | (t1 << 6)) & 0x3ffff03;
  st->r[2] = ((t1 >> 20) | (t2 << 12)) & 0x3ffc0ff;
  st->r[3] = ((t2 >> 14) | (t3 << 18)) & 0x3f03fff;
  st->r[4] = (t3 >> 8) & 0x00fffff;
  for (int i = 0; i < 4; i++) st->r5[i] = st->r[i + 1] * 5;
  for (auto& h : st->h) h = 0;
  st->buf_used = 0;
  std::memcpy(st->pad, key + 16, 16);
}

// If the input does not fill the open buffer, nothing is hashed yet. The buffer is only processed
// once it reaches 16 bytes.
void poly1305_feed(Poly1305State* state, const std::uint8_t* in, std::size_t len) {
  Poly1305Working* st = working(state);
  if (len == 0) return;
  if (st->buf_used) {
    std::size_t n = 16 - st->buf_used;
    if (n > len) n = len;
    std::memcpy(st->buf + st->buf_used, in, n);
    st->buf_used += n;
    in += n;
    len -= n;
    if (st->buf_used == 16) {
      poly1305_process_blocks(st, st->buf, 16);
      st->buf_used = 0;
    }
    if (len == 0) return;
  }
  const std::size_t whole = len & ~std::size_t(15);
  if (whole) {
    poly1305_process_blocks(st, in, whole);
    in += whole;
    len -= whole;
  }
  if (len) {
    std::memcpy(st->buf, in, len);
    st->buf_used = len;
  }
}

void poly1305_end(Poly1305State* state, std::uint8_t mac[16]) {
  Poly1305Working* st = working(state);
  // The leftover partial block is hashed here with its 1-byte marker.
  if (st->buf_used) poly1305_process_blocks(st, st->buf, st->buf_used);
  std::uint32_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], h3 = st->h[3], h4 = st->h[4];
  std::uint32_t c;
  // The full carry pass leaves every limb within 26 bits, so h is below 2^130 before the final
  // subtraction.
  c = h1 >> 26;
  h1 &= 0x3ffffff;
  h2 += c;
  c = h2 >> 26;
  h2 &= 0x3ffffff;
  h3 += c;
  c = h3 >> 26;
  h3 &= 0x3ffffff;
  h4 += c;
  c = h4 >> 26;
  h4 &= 0x3ffffff;
  h0 += c * 5;
  c = h0 >> 26;
  h0 &= 0x3ffffff;
  h1 += c;

  // g = h + 5 - 2^130; take g when it is not negative.
  std::uint32_t g0 = h0 + 5;
  c = g0 >> 26;
  g0 &= 0x3ffffff;
  std::uint32_t g1 = h1 + c;
  c = g1 >> 26;
  g1 &= 0x3ffffff;
  std::uint32_t g2 = h2 + c;
  c = g2 >> 26;
  g2 &= 0x3ffffff;
  std::uint32_t g3 = h3 + c;
  c = g3 >> 26;
  g3 &= 0x3ffffff;
  // g4 wraps to a value with its top bit set when h < 2^130 - 5. For example, h = 2^130 - 3 gives
  // g = 2, which is taken.
  std::uint32_t g4 = h4 + c - (1u << 26);
  const std::uint32_t mask = (g4 >> 31) - 1;  // all ones when g4 is not negative
  h0 = (h0 & ~mask) | (g0 & mask);
  h1 = (h1 & ~mask) | (g1 & mask);
  h2 = (h2 & ~mask) | (g2 & mask);
  h3 = (h3 & ~mask) | (g3 & mask);
  h4 = (h4 & ~mask) | (g4 & mask);

  // Repack into 128 bits and add pad modulo 2^128.
  const std::uint32_t w0 = h0 | (h1 << 26);
  const std::uint32_t w1 = (h1 >> 6) | (h2 << 20);
  const std::uint32_t w2 = (h2 >> 12) | (h3 << 14);
  const std::uint32_t w3 = (h3 >> 18) | (h4 << 8);
  // The pad is added with carries through 64-bit sums, and the last carry is dropped, giving the
  // sum modulo 2^128.
  std::uint64_t f;
  f = std::uint64_t(w0) + load_le32(st->pad);
  std::uint32_t o0 = std::uint32_t(f);
  f = std::uint64_t(w1) + load_le32(st->pad + 4) + (f >> 32);
  std::uint32_t o1 = std::uint32_t(f);
  f = std::uint64_t(w2) + load_le32(st->pad + 8) + (f >> 32);
  std::uint32_t o2 = std::uint32_t(f);
  f = std::uint64_t(w3) + load_le32(st->pad + 12) + (f >> 32);
  std::uint32_t o3 = std::uint32_t(f);
  std::memcpy(mac, &o0, 4);
  std::memcpy(mac + 4, &o1, 4);
  std::memcpy(mac + 8, &o2, 4);
  std::memcpy(mac + 12, &o3, 4);
}

void poly1305_state_copy(Poly1305State* to, const Poly1305State* from) {
  // 449 bytes is all that remains after the largest 63-byte alignment offset. Both aligned
  // positions are computed separately, so the buffers may have different alignments.
  std::memmove(working(to), working(from), 512 - 63);
}

}  // namespace crypto
