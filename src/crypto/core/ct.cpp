#include "crypto/core/ct.h"

#ifdef KEYSTEAD_CT_VALGRIND
#include <valgrind/memcheck.h>
#endif

namespace crypto::ct {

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

void poison(const void* p, std::size_t n) noexcept {
#ifdef KEYSTEAD_CT_VALGRIND
  VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}

void unpoison(const void* p, std::size_t n) noexcept {
#ifdef KEYSTEAD_CT_VALGRIND
  VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace crypto::ct
