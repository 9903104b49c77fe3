/*
 * Wraps malloc with a hidden length header so every block can be wiped on free, and adds a few
 * byte and string helpers. mem_alloc stores the requested length as a 64-bit value in the first
 * kHeader bytes and returns the address after them. mem_free and mem_realloc read the length back
 * from there, so they must only receive pointers from this allocator's functions. Allocation
 * failures push an ERR_LIB_CRYPTO entry onto the thread's error queue.
 */
#include "crypto/core/mem.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "crypto/core/err.h"

namespace crypto {

void cleanse(void* ptr, std::size_t len) noexcept {
  if (ptr == nullptr || len == 0) return;
  std::memset(ptr, 0, len);
  // The barrier tells the compiler the zeroed bytes are read, so the memset stays.
  __asm__ __volatile__("" : : "r"(ptr) : "memory");
}

namespace {
// The length sits in front of the block; the header is a whole alignment unit so that the block
// keeps malloc's alignment (key schedules and vector states are 16-byte aligned types).
constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(kHeader >= sizeof(std::uint64_t));
}  // namespace

void* mem_alloc(std::size_t len) noexcept {
  // Rejects any len for which len + kHeader would overflow. With a 16-byte header, len from
  // SIZE_MAX - 15 upward fails.
  if (len >= SIZE_MAX - kHeader + 1) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_ALLOC_FAILED);
    return nullptr;
  }
  auto* p = static_cast<std::uint8_t*>(std::malloc(len + kHeader));
  if (p == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_ALLOC_FAILED);
    return nullptr;
  }
  std::uint64_t l = len;
  std::memcpy(p, &l, sizeof l);
  return p + kHeader;
}

void* mem_zalloc(std::size_t len) noexcept {
  void* p = mem_alloc(len);
  if (p != nullptr) std::memset(p, 0, len);
  return p;
}

void* mem_calloc(std::size_t count, std::size_t size) noexcept {
  std::size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_OVERFLOW);
    return nullptr;
  }
  return mem_zalloc(total);
}

void mem_free(void* block) noexcept {
  if (block == nullptr) return;
  auto* p = static_cast<std::uint8_t*>(block) - kHeader;
  std::uint64_t len;
  std::memcpy(&len, p, sizeof len);
  // Wipes the header as well as the caller's bytes before handing them back to malloc.
  cleanse(p, len + kHeader);
  std::free(p);
}

// Always moves the block: it allocates fresh, copies the shorter of the two lengths, then wipes
// and frees the old block. On failure the old block is left untouched and still owned by the
// caller.
void* mem_realloc(void* block, std::size_t len) noexcept {
  if (block == nullptr) return mem_alloc(len);
  std::uint64_t old_len;
  std::memcpy(&old_len, static_cast<std::uint8_t*>(block) - kHeader, sizeof old_len);
  void* fresh = mem_alloc(len);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, old_len < len ? old_len : len);
  mem_free(block);
  return fresh;
}

void* mem_dup(const void* src, std::size_t len) noexcept {
  // A zero length returns nullptr rather than an empty block.
  if (len == 0) return nullptr;
  void* p = mem_alloc(len);
  if (p != nullptr) std::memcpy(p, src, len);
  return p;
}

int mem_ct_compare(const void* a, const void* b, std::size_t len) noexcept {
  const auto* x = static_cast<const std::uint8_t*>(a);
  const auto* y = static_cast<const std::uint8_t*>(b);
  std::uint8_t acc = 0;
  std::size_t i = 0;
  // Compares 32 bytes at a time as four 8-byte words. A 40-byte input runs one chunk, then eight
  // single bytes in the tail loop.
  for (; i + 32 <= len; i += 32) {
    std::uint64_t w = 0;
    for (int k = 0; k < 4; ++k) {
      std::uint64_t u, v;
      std::memcpy(&u, x + i + 8 * k, 8);
      std::memcpy(&v, y + i + 8 * k, 8);
      w |= u ^ v;
    }
    for (int k = 0; k < 8; ++k) acc |= static_cast<std::uint8_t>(w >> (8 * k));
  }
  for (; i < len; ++i) acc |= x[i] ^ y[i];
  // Returns 0 only when every byte matches. A non-zero result is the OR of the differences, not an
  // ordering.
  return acc;
}

std::size_t string_length_bounded(const char* str, std::size_t max) noexcept {
  const void* nul = std::memchr(str, 0, max);
  return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - str) : max;
}

std::size_t string_append_bounded(char* dst, const char* src, std::size_t size) noexcept {
  // If dst has no NUL within size, nothing is written, and the result is size plus the length of
  // src.
  std::size_t dst_len = string_length_bounded(dst, size);
  std::size_t src_len = std::strlen(src);
  if (dst_len < size) {
    std::size_t room = size - dst_len - 1;
    std::size_t n = src_len < room ? src_len : room;
    std::memcpy(dst + dst_len, src, n);
    dst[dst_len + n] = 0;
  }
  // The result is the length the full string would have had, so a value of size or more means it
  // was truncated.
  return dst_len + src_len;
}

int hex_digit_value(std::uint8_t* out, char ch) noexcept {
  if (ch >= '0' && ch <= '9') {
    *out = static_cast<std::uint8_t>(ch - '0');
  } else if (ch >= 'a' && ch <= 'f') {
    *out = static_cast<std::uint8_t>(ch - 'a' + 10);
  } else if (ch >= 'A' && ch <= 'F') {
    *out = static_cast<std::uint8_t>(ch - 'A' + 10);
  } else {
    return 0;
  }
  return 1;
}

std::uint8_t* hex_to_bytes(const char* text, std::size_t* out_len) noexcept {
  if (text == nullptr || out_len == nullptr) return nullptr;
  // Hex text of 0x7FFF characters or more, or of odd length, is refused. An empty string yields a
  // zero-length block.
  std::size_t n = string_length_bounded(text, 0x7FFF);
  if (n >= 0x7FFF || n % 2 != 0) return nullptr;
  auto* out = static_cast<std::uint8_t*>(mem_zalloc(n / 2));
  if (out == nullptr) return nullptr;
  for (std::size_t i = 0; i < n; i += 2) {
    std::uint8_t hi, lo;
    if (!hex_digit_value(&hi, text[i]) || !hex_digit_value(&lo, text[i + 1])) {
      mem_free(out);
      return nullptr;
    }
    // Example: "0aFf" gives the bytes 0x0a and 0xff, since digits of either case are accepted.
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  *out_len = n / 2;
  return out;
}

}  // namespace crypto
