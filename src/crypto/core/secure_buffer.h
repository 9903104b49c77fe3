#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "crypto/core/mem.h"

namespace crypto {

// Allocator that zeroes every block before it goes back to the heap, so a vector of key material
// leaves nothing behind when it grows, shrinks or dies. `Base` hands out and takes back the
// memory (tests put a recording allocator there to see the wiping). It also serves a shared
// block that holds its share count beside the bytes (std::allocate_shared rebinds it to the
// block's type), so the element types are restricted where the containers are named, below.
template <typename T, typename Base = std::allocator<T>>
struct SecureAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other =
        SecureAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };
  SecureAllocator() noexcept = default;
  template <typename U, typename B>
  SecureAllocator(const SecureAllocator<U, B>&) noexcept {}

  T* allocate(std::size_t n) { return Base{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    cleanse(p, n * sizeof(T));
    Base{}.deallocate(p, n);
  }
  template <typename U, typename B>
  bool operator==(const SecureAllocator<U, B>&) const noexcept {
    return true;
  }
};

template <typename T = std::uint8_t>
requires(std::is_integral_v<T>&& std::is_trivially_copyable_v<T>) using SecureVector =
    std::vector<T, SecureAllocator<T>>;
using SecureBuffer = SecureVector<std::uint8_t>;

}  // namespace crypto
