#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "crypto/core/mem.h"

namespace crypto {

// Allocator that zeroes every block before it goes back to the heap, so a vector of key material
// leaves nothing behind when it grows, shrinks or dies.
template <typename T>
requires(std::is_integral_v<T>&& std::is_trivially_copyable_v<T>) struct SecureAllocator {
  using value_type = T;
  SecureAllocator() noexcept = default;
  template <typename U>
  SecureAllocator(const SecureAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const SecureAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T = std::uint8_t>
using SecureVector = std::vector<T, SecureAllocator<T>>;
using SecureBuffer = SecureVector<std::uint8_t>;

}  // namespace crypto
