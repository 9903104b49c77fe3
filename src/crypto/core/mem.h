#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto {

// Zeroes `len` bytes in a way the compiler may not drop. Every owner of a secret (key schedules,
// seeds, digest states, message schedules) cleanses it before the memory is released or reused.
void cleanse(void* ptr, std::size_t len) noexcept;
inline void mem_cleanse(void* ptr, std::size_t len) noexcept { cleanse(ptr, len); }

// Library allocator: each block remembers its length so mem_free can zero the whole block before
// handing it back. Failures push (14, 65) or (14, 69) and return nullptr.
void* mem_alloc(std::size_t len) noexcept;
void* mem_zalloc(std::size_t len) noexcept;
void* mem_calloc(std::size_t count, std::size_t size) noexcept;
void mem_free(void* block) noexcept;
// Never resizes in place: copies into a new block and zeroes and frees the old one.
void* mem_realloc(void* block, std::size_t len) noexcept;
void* mem_dup(const void* src, std::size_t len) noexcept;

// 0 when equal, otherwise a value in 1..255 (OR of the byte-wise XORs). Reads every byte.
int mem_ct_compare(const void* a, const void* b, std::size_t len) noexcept;

std::size_t string_length_bounded(const char* str, std::size_t max) noexcept;
std::size_t string_append_bounded(char* dst, const char* src, std::size_t size) noexcept;

// Decodes an even-length hexadecimal text into a new mem_alloc block (free with mem_free);
// nullptr for odd length, a text of 0x7FFF characters or more, or a non-hex character.
std::uint8_t* hex_to_bytes(const char* text, std::size_t* out_len) noexcept;
int hex_digit_value(std::uint8_t* out, char ch) noexcept;
inline bool is_decimal_digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_hex_digit(char c) noexcept {
  return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace crypto
