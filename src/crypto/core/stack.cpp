/*
 * A growable array of element pointers that starts with four slots and doubles when it runs out of
 * room. Memory comes from the library allocator, and the elements themselves are freed only by
 * stack_pop_free. A copy shares its elements with the original.
 */
#include "crypto/core/stack.h"

#include <cstring>

#include "crypto/core/err.h"
#include "crypto/core/mem.h"

namespace crypto {

Stack* stack_new() noexcept {
  auto* s = static_cast<Stack*>(mem_zalloc(sizeof(Stack)));
  if (s == nullptr) return nullptr;
  s->data = static_cast<void**>(mem_calloc(4, sizeof(void*)));
  if (s->data == nullptr) {
    mem_free(s);
    return nullptr;
  }
  s->num_alloc = 4;
  return s;
}

std::size_t stack_insert(Stack* s, void* ptr, std::size_t where) noexcept {
  if (s == nullptr) return 0;
  if (s->num > 0x7FFFFFFE) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_OVERFLOW);
    return 0;
  }
  // Grows when inserting would leave no free slot. For example, with 4 slots, inserting at num 3
  // doubles the array to 8 slots first.
  if (s->num + 1 >= s->num_alloc) {
    const std::size_t new_alloc = s->num_alloc * 2;
    std::size_t bytes;
    if (__builtin_mul_overflow(new_alloc, sizeof(void*), &bytes)) return 0;
    // mem_realloc copies into a new block and wipes the old one. On failure, the old array and
    // count are left untouched.
    auto* data = static_cast<void**>(mem_realloc(s->data, bytes));
    if (data == nullptr) return 0;
    s->data = data;
    s->num_alloc = new_alloc;
  }
  // Moves the tail up one slot to open a gap. Any position at or past the end appends instead.
  if (where < s->num) {
    std::memmove(s->data + where + 1, s->data + where, (s->num - where) * sizeof(void*));
    s->data[where] = ptr;
  } else {
    s->data[s->num] = ptr;
  }
  // Every insertion clears the sorted flag.
  s->sorted = 0;
  return ++s->num;
}

std::size_t stack_append(Stack* s, void* ptr) noexcept {
  return stack_insert(s, ptr, s != nullptr ? s->num : 0);
}

void* stack_get(const Stack* s, std::size_t i) noexcept {
  return s == nullptr || i >= s->num ? nullptr : s->data[i];
}

std::size_t stack_num(const Stack* s) noexcept { return s == nullptr ? 0 : s->num; }

Stack* stack_dup(const Stack* s) noexcept {
  if (s == nullptr) return nullptr;
  auto* d = static_cast<Stack*>(mem_zalloc(sizeof(Stack)));
  if (d == nullptr) return nullptr;
  // Duplicates every allocated slot, including unused ones, so both stacks point at the same
  // elements.
  d->data = static_cast<void**>(mem_dup(s->data, s->num_alloc * sizeof(void*)));
  if (d->data == nullptr) {
    mem_free(d);
    return nullptr;
  }
  d->num = s->num;
  d->sorted = s->sorted;
  d->num_alloc = s->num_alloc;
  d->comparator = s->comparator;
  return d;
}

void stack_free(Stack* s) noexcept {
  if (s == nullptr) return;
  mem_free(s->data);
  mem_free(s);
}

void stack_pop_free(Stack* s, void (*free_fn)(void*)) noexcept {
  if (s == nullptr) return;
  for (std::size_t i = 0; i < s->num; ++i) {
    // Null elements are skipped, so free_fn never sees a null pointer.
    if (s->data[i] != nullptr) free_fn(s->data[i]);
  }
  stack_free(s);
}

}  // namespace crypto
