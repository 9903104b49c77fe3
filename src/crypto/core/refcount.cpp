/*
 * Atomic reference counting with compare-and-swap loops. The value REFCOUNT_STATIC is never
 * changed, and decrementing a zero count ends the process.
 */
#include "crypto/core/refcount.h"

#include "crypto/core/fatal.h"

namespace crypto {

void refcount_inc(std::atomic<std::uint32_t>* count) noexcept {
  std::uint32_t v = count->load();
  while (v != REFCOUNT_STATIC && !count->compare_exchange_weak(v, v + 1)) {
  }
}

bool refcount_dec_and_test(std::atomic<std::uint32_t>* count) noexcept {
  std::uint32_t v = count->load();
  for (;;) {
    if (v == REFCOUNT_STATIC) return false;
    if (v == 0) fatal_error("reference count decremented below zero");
    // On success, v still holds the old value, so an old value of 1 means the count just reached
    // zero.
    if (count->compare_exchange_weak(v, v - 1)) return v == 1;
  }
}

}  // namespace crypto
