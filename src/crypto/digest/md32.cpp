/*
 * Shared buffering and padding for the 64-byte-block digests with 32-bit words, used by the MD4,
 * MD5, RIPEMD-160, SHA-1 and SHA-256 wrappers. md32_update keeps the bit length in two 32-bit
 * halves, feeds whole blocks to the supplied block function and parks any remainder in the
 * caller's buffer. md32_final pads the data and appends the length in the byte order the caller
 * picks.
 */
#include <cstring>

#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"
#include "crypto/digest/internal/sha_impl.h"

namespace crypto::internal {

void md32_update(Block32Fn block, std::uint32_t* h, std::uint8_t data_buf[64], std::uint32_t* num,
                 std::uint32_t* len_hi, std::uint32_t* len_lo, const std::uint8_t* in,
                 std::size_t len) noexcept {
  if (len == 0) return;
  // The bit count is updated in two parts: len<<3, truncated to 32 bits, is added to len_lo with a
  // carry, and len>>29 adds the bits that shifted out. Example: len = 0x20000000 adds 0 to the low
  // half and 1 to the high half.
  const std::uint32_t lo = *len_lo + static_cast<std::uint32_t>(len << 3);
  if (lo < *len_lo) ++*len_hi;
  *len_hi += static_cast<std::uint32_t>(static_cast<std::uint64_t>(len) >> 29);
  *len_lo = lo;

  if (*num != 0) {
    const std::size_t n = *num;
    // If the data still falls short of a full block (n + len < 64), it is appended and the
    // function waits; exactly 64 falls through to compress.
    if (len < 64 && n + len < 64) {
      std::memcpy(data_buf + n, in, len);
      *num += static_cast<std::uint32_t>(len);
      return;
    }
    std::memcpy(data_buf + n, in, 64 - n);
    block(h, data_buf, 1);
    in += 64 - n;
    len -= 64 - n;
    *num = 0;
    std::memset(data_buf, 0, 64);
  }
  // Whole blocks are hashed straight from the input without copying.
  if (const std::size_t blocks = len / 64) {
    block(h, in, blocks);
    in += blocks * 64;
    len -= blocks * 64;
  }
  if (len != 0) {
    std::memcpy(data_buf, in, len);
    *num = static_cast<std::uint32_t>(len);
  }
}

void md32_final(Block32Fn block, std::uint32_t* h, std::uint8_t data_buf[64], std::uint32_t* num,
                std::uint32_t len_hi, std::uint32_t len_lo, bool big_endian) noexcept {
  // After the 0x80 byte, 8 bytes are needed for the length. If n passes 56 they do not fit, so the
  // block is finished with zeros and a fresh one is started. Example: 55 buffered bytes give n =
  // 56 and one final block; 56 bytes give n = 57 and two.
  CRYPTO_CHECK(*num < 64);
  std::size_t n = *num;
  data_buf[n++] = 0x80;
  if (n > 56) {
    std::memset(data_buf + n, 0, 64 - n);
    block(h, data_buf, 1);
    n = 0;
  }
  std::memset(data_buf + n, 0, 56 - n);
  // SHA layout puts the high word first, big-endian; the MD layout puts the low word first,
  // little-endian.
  if (big_endian) {
    store_be32(data_buf + 56, len_hi);
    store_be32(data_buf + 60, len_lo);
  } else {
    store_le32(data_buf + 56, len_lo);
    store_le32(data_buf + 60, len_hi);
  }
  block(h, data_buf, 1);
  *num = 0;
  // h now holds the digest; the buffer is wiped and num is reset to 0.
  cleanse(data_buf, 64);
}

}  // namespace crypto::internal
