#pragma once

// Per-object extra data: a class (one per kind of object, e.g. RSA keys) holds the registered
// free callbacks; each object holds a stack of values indexed like the callbacks.

#include <cstdint>
#include <shared_mutex>

#include "crypto/core/stack.h"

namespace crypto {

struct ExData {
  Stack* sk;
};

using ExDataFreeFn = void (*)(void* parent, void* ptr, ExData* ad, int index, long argl,
                              void* argp);

struct ExDataClass {
  std::shared_mutex lock;
  Stack* callbacks = nullptr;  // of ExDataCallback*
  std::uint8_t num_reserved = 0;
};

// Registers a free callback; returns the new index (reserved indices first) or -1.
int ex_data_get_new_index(ExDataClass* cls, long argl, void* argp, ExDataFreeFn free_fn) noexcept;
void ex_data_init(ExData* ad) noexcept;
int ex_data_set(ExData* ad, int index, void* value) noexcept;
void* ex_data_get(const ExData* ad, int index) noexcept;
// Runs every registered free callback for the object, then frees its stack.
void ex_data_free_all(ExDataClass* cls, void* obj, ExData* ad) noexcept;

}  // namespace crypto
