#include "crypto/core/ct.h"

#include <cstdint>

namespace crypto::ct {

namespace {

// Memcheck's client requests, spoken directly so that the marks exist in every build and do not
// depend on valgrind's headers being installed where the library is built. Outside valgrind the
// sequence is a no-op: four rotations of %rdi by 128 bits in total, then an exchange of %rbx
// with itself.
constexpr std::uintptr_t kMemcheckBase = (std::uintptr_t{'M'} << 24) | (std::uintptr_t{'C'} << 16);
constexpr std::uintptr_t kMakeMemUndefined = kMemcheckBase + 1;
constexpr std::uintptr_t kMakeMemDefined = kMemcheckBase + 2;

void memcheck_request(std::uintptr_t request, const void* p, std::size_t n) noexcept {
#if defined(__x86_64__)
  volatile std::uintptr_t args[6] = {request, reinterpret_cast<std::uintptr_t>(p), n, 0, 0, 0};
  std::uintptr_t result = 0;
  __asm__ volatile(
      "rolq $3,  %%rdi ; rolq $13, %%rdi\n\t"
      "rolq $61, %%rdi ; rolq $51, %%rdi\n\t"
      "xchgq %%rbx,%%rbx"
      : "=d"(result)
      : "a"(&args[0]), "0"(result)
      : "cc", "memory");
  (void)result;
#else
  (void)request;
  (void)p;
  (void)n;
#endif
}

}  // namespace

Mask<std::uint8_t> equal_mask(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return Mask<std::uint8_t>::cleared();
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return Mask<std::uint8_t>::is_zero(diff);
}

void conditional_copy(Mask<std::uint8_t> mask, std::uint8_t* dst, const std::uint8_t* src,
                      std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) dst[i] = mask.select(src[i], dst[i]);
}

void conditional_zero(Mask<std::uint8_t> mask, std::uint8_t* dst, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) dst[i] = mask.if_not_set_return(dst[i]);
}

void poison(const void* p, std::size_t n) noexcept { memcheck_request(kMakeMemUndefined, p, n); }

void unpoison(const void* p, std::size_t n) noexcept { memcheck_request(kMakeMemDefined, p, n); }

}  // namespace crypto::ct
