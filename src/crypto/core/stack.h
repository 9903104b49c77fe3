#pragma once

// The library's growable array of pointers (elements are not owned).

#include <cstddef>

namespace crypto {

struct Stack {
  std::size_t num;
  void** data;
  int sorted;
  std::size_t num_alloc;
  int (*comparator)(const void*, const void*);
};

Stack* stack_new() noexcept;
// Returns the new number of elements, or 0 on failure. A position past the end appends.
std::size_t stack_insert(Stack* stack, void* ptr, std::size_t where) noexcept;
std::size_t stack_append(Stack* stack, void* ptr) noexcept;
void* stack_get(const Stack* stack, std::size_t i) noexcept;
std::size_t stack_num(const Stack* stack) noexcept;
Stack* stack_dup(const Stack* stack) noexcept;
void stack_free(Stack* stack) noexcept;
void stack_pop_free(Stack* stack, void (*free_fn)(void*)) noexcept;

}  // namespace crypto
