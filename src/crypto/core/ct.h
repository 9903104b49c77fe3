#pragma once

// The one constant-time kit of the library. Tag checks, padding checks, implicit rejection and
// scalar ladders go through these helpers, never through memcmp or a branch on a secret.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace crypto::ct {

// Hides a value from the optimiser so it cannot turn mask arithmetic back into branches.
template <std::unsigned_integral T>
inline T value_barrier(T x) noexcept {
  __asm__("" : "+r"(x) : :);
  return x;
}

// All-ones or all-zeros mask over T, built without branches.
template <std::unsigned_integral T>
class Mask {
 public:
  static Mask set() noexcept { return Mask(static_cast<T>(~T(0))); }
  static Mask cleared() noexcept { return Mask(T(0)); }
  // Mask from a value that is 0 or all ones already.
  static Mask from_raw(T m) noexcept { return Mask(m); }

  // Set when the top bit of x is set.
  static Mask expand_top_bit(T x) noexcept {
    return Mask(static_cast<T>(T(0) - (value_barrier(x) >> (sizeof(T) * 8 - 1))));
  }
  // Set when x is non-zero.
  static Mask expand(T x) noexcept { return is_zero(x).invert(); }
  static Mask is_zero(T x) noexcept {
    x = value_barrier(x);
    return expand_top_bit(static_cast<T>(~x & (x - 1)));
  }
  static Mask is_equal(T a, T b) noexcept { return is_zero(static_cast<T>(a ^ b)); }
  // Set when a < b (unsigned).
  static Mask is_lt(T a, T b) noexcept {
    a = value_barrier(a);
    b = value_barrier(b);
    return expand_top_bit(static_cast<T>(a ^ ((a ^ b) | ((a - b) ^ a))));
  }
  static Mask is_lte(T a, T b) noexcept { return is_lt(b, a).invert(); }
  static Mask is_gt(T a, T b) noexcept { return is_lt(b, a); }

  Mask invert() const noexcept { return Mask(static_cast<T>(~m_)); }
  Mask operator&(Mask o) const noexcept { return Mask(static_cast<T>(m_ & o.m_)); }
  Mask operator|(Mask o) const noexcept { return Mask(static_cast<T>(m_ | o.m_)); }
  Mask operator^(Mask o) const noexcept { return Mask(static_cast<T>(m_ ^ o.m_)); }

  // x where set, y where cleared.
  T select(T x, T y) const noexcept {
    T m = value_barrier(m_);
    return static_cast<T>((m & x) | (~m & y));
  }
  T if_set_return(T x) const noexcept { return static_cast<T>(value_barrier(m_) & x); }
  T if_not_set_return(T x) const noexcept { return static_cast<T>(~value_barrier(m_) & x); }
  void select_n(T* out, const T* x, const T* y, std::size_t n) const noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = select(x[i], y[i]);
  }

  T value() const noexcept { return m_; }
  // Declassifies the mask: only for public verdicts (the tag matched or not).
  bool as_bool() const noexcept { return value_barrier(m_) != 0; }

 private:
  explicit Mask(T m) noexcept : m_(m) {}
  T m_;
};

// Byte-wise equality over equal-length ranges, reading every byte. Unequal lengths are a public
// difference and compare unequal at once.
Mask<std::uint8_t> equal_mask(std::span<const std::uint8_t> a,
                              std::span<const std::uint8_t> b) noexcept;
inline bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  return equal_mask(a, b).as_bool();
}

// Copies `src` over `dst` where the mask is set, leaves `dst` alone otherwise; the same memory is
// touched either way.
void conditional_copy(Mask<std::uint8_t> mask, std::uint8_t* dst, const std::uint8_t* src,
                      std::size_t n) noexcept;
// Zeroes `n` bytes where the mask is set.
void conditional_zero(Mask<std::uint8_t> mask, std::uint8_t* dst, std::size_t n) noexcept;

// Marks memory as secret / public for the constant-time check under valgrind's memcheck, which
// then reports any branch or memory index that depends on secret bytes. Outside valgrind the
// marks cost a few instructions and change nothing.
void poison(const void* p, std::size_t n) noexcept;
void unpoison(const void* p, std::size_t n) noexcept;

}  // namespace crypto::ct
