/*
 * Implements CFB mode over any one-block function passed as BlockFn, plus AES wrappers.
 * cfb128_crypt keeps the keystream in ivec and the byte offset in *num, so a stream can be split
 * across calls. The 8-bit and 1-bit AES forms call cfbr_crypt_block once per byte or per bit, and
 * each call shifts the feedback register by that width. All feedback state lives in the caller's
 * ivec.
 */
#include "crypto/modes/cfb.h"

#include "crypto/core/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace crypto {

namespace {

void aes_block_adapter(const std::uint8_t in[16], std::uint8_t out[16], const void* key) {
  aes_block_encrypt(in, out, static_cast<const AesKey*>(key));
}

}  // namespace

void cfb128_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const void* key,
                  std::uint8_t ivec[16], unsigned* num, int enc, BlockFn block) {
  CRYPTO_CHECK(in && out && key && ivec && num);
  unsigned n = *num;
  if (enc) {
    while (n && len) {
      *out++ = ivec[n] ^= *in++;
      --len;
      n = (n + 1) % 16;
    }
    while (len >= 16) {
      block(ivec, ivec, key);
      for (int i = 0; i < 16; i++) out[i] = ivec[i] ^= in[i];
      len -= 16;
      out += 16;
      in += 16;
    }
    // Tail shorter than a block: n is 0 here, so it ends at the tail length. For example, 5
    // leftover bytes leave *num = 5 for the next call to resume at ivec[5].
    if (len) {
      block(ivec, ivec, key);
      while (len--) {
        out[n] = ivec[n] ^= in[n];
        ++n;
      }
    }
  } else {
    // The ciphertext byte is saved before the output is computed, because ivec must end up holding
    // ciphertext as feedback and out may alias in.
    while (n && len) {
      std::uint8_t c = *in++;
      *out++ = ivec[n] ^ c;
      ivec[n] = c;
      --len;
      n = (n + 1) % 16;
    }
    while (len >= 16) {
      block(ivec, ivec, key);
      for (int i = 0; i < 16; i++) {
        std::uint8_t c = in[i];
        out[i] = ivec[i] ^ c;
        ivec[i] = c;
      }
      len -= 16;
      out += 16;
      in += 16;
    }
    if (len) {
      block(ivec, ivec, key);
      while (len--) {
        std::uint8_t c = in[n];
        out[n] = ivec[n] ^ c;
        ivec[n] = c;
        ++n;
      }
    }
  }
  *num = n;
}

void cfbr_crypt_block(const std::uint8_t* in, std::uint8_t* out, unsigned nbits, const void* key,
                      std::uint8_t ivec[16], int enc, BlockFn block) {
  if (nbits == 0 || nbits > 128) return;
  // Bytes 0..15 hold the old register and 16 onward the new ciphertext. The next register is a
  // 16-byte window of this buffer starting nbits in.
  std::uint8_t buf[33] = {};
  std::memcpy(buf, ivec, 16);
  block(ivec, ivec, key);
  const unsigned nbytes = (nbits + 7) / 8;
  if (enc) {
    for (unsigned i = 0; i < nbytes; i++) buf[16 + i] = out[i] = in[i] ^ ivec[i];
  } else {
    for (unsigned i = 0; i < nbytes; i++) {
      buf[16 + i] = in[i];
      out[i] = in[i] ^ ivec[i];
    }
  }
  // With nbits = 8 the window is buf[1..16]: the old register's last 15 bytes, then the ciphertext
  // byte. With nbits = 1 each byte takes its own low 7 bits shifted up plus the top bit of the
  // next, so the register ends with the ciphertext's top bit.
  const unsigned byte_shift = nbits / 8, bit_shift = nbits % 8;
  if (bit_shift == 0) {
    std::memcpy(ivec, buf + byte_shift, 16);
  } else {
    for (unsigned i = 0; i < 16; i++)
      ivec[i] = std::uint8_t((buf[i + byte_shift] << bit_shift) |
                             (buf[i + byte_shift + 1] >> (8 - bit_shift)));
  }
}

void aes_cfb128_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AesKey* key,
                      std::uint8_t ivec[16], unsigned* num, int enc) {
  unsigned n = *num;
  cfb128_crypt(in, out, len, key, ivec, &n, enc, aes_block_adapter);
  *num = n;
}

void aes_cfb8_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AesKey* key,
                    std::uint8_t ivec[16], unsigned* num, int enc) {
  CRYPTO_CHECK(in && out && key && ivec && num);
  CRYPTO_CHECK(*num == 0);
  for (std::size_t i = 0; i < len; i++)
    cfbr_crypt_block(in + i, out + i, 8, key, ivec, enc, aes_block_adapter);
}

void aes_cfb1_crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t bits, const AesKey* key,
                    std::uint8_t ivec[16], unsigned* num, int enc) {
  CRYPTO_CHECK(in && out && key && ivec && num);
  CRYPTO_CHECK(*num == 0);
  for (std::size_t i = 0; i < bits; i++) {
    std::uint8_t c[1], d[1];
    // Bit i sits at mask 0x80 >> (i % 8) of byte i / 8; for example, i = 9 is 0x40 of byte 1. It
    // is moved to the top bit for the 1-bit step, then written back into out with that byte's
    // other bits kept.
    const unsigned mask = 0x80u >> (i % 8);
    c[0] = (in[i / 8] & mask) ? 0x80 : 0;
    cfbr_crypt_block(c, d, 1, key, ivec, enc, aes_block_adapter);
    out[i / 8] = std::uint8_t((out[i / 8] & ~mask) | ((d[0] & 0x80) ? mask : 0));
  }
}

}  // namespace crypto
