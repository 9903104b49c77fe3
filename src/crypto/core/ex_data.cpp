/*
 * Implements extra-data slots. An ExDataClass holds the registered callbacks under a shared_mutex,
 * and each ExData creates its own value stack on first set. An index is the callback's position
 * plus num_reserved, so ex_data_set, ex_data_get and the free loop share one numbering. Values are
 * read and written without the class lock.
 */
#include "crypto/core/ex_data.h"

#include <mutex>

#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"

namespace crypto {

namespace {
struct ExDataCallback {
  long argl;
  void* argp;
  ExDataFreeFn free_fn;
};
}  // namespace

int ex_data_get_new_index(ExDataClass* cls, long argl, void* argp, ExDataFreeFn free_fn) noexcept {
  // The callback is allocated before the lock is taken, so no allocation happens while writers are
  // blocked.
  auto* cb = static_cast<ExDataCallback*>(mem_alloc(sizeof(ExDataCallback)));
  if (cb == nullptr) return -1;
  *cb = ExDataCallback{argl, argp, free_fn};
  std::unique_lock<std::shared_mutex> lock(cls->lock);
  if (cls->callbacks == nullptr && (cls->callbacks = stack_new()) == nullptr) {
    mem_free(cb);
    return -1;
  }
  // Keeps the returned index within int range. Example: with num_reserved 1, the first
  // registration returns 1.
  if (stack_num(cls->callbacks) > 0x7FFFFFFFu - cls->num_reserved ||
      stack_append(cls->callbacks, cb) == 0) {
    mem_free(cb);
    return -1;
  }
  return static_cast<int>(stack_num(cls->callbacks) - 1 + cls->num_reserved);
}

void ex_data_init(ExData* ad) noexcept { ad->sk = nullptr; }

int ex_data_set(ExData* ad, int index, void* value) noexcept {
  if (index < 0) return 0;
  if (ad->sk == nullptr && (ad->sk = stack_new()) == nullptr) return 0;
  // Pads with nulls up to the index. Setting index 3 on an empty object creates 4 entries.
  while (stack_num(ad->sk) <= static_cast<std::size_t>(index)) {
    if (stack_append(ad->sk, nullptr) == 0) return 0;
  }
  ad->sk->data[index] = value;
  return 1;
}

void* ex_data_get(const ExData* ad, int index) noexcept {
  return index < 0 ? nullptr : stack_get(ad->sk, static_cast<std::size_t>(index));
}

void ex_data_free_all(ExDataClass* cls, void* obj, ExData* ad) noexcept {
  if (ad->sk == nullptr) return;
  Stack* copy = nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(cls->lock);
    if (stack_num(cls->callbacks) > 0) {
      // The callbacks run from a copy, so the shared lock is not held while they run and they may
      // register new indices.
      copy = stack_dup(cls->callbacks);
      if (copy == nullptr) return;  // cannot run the callbacks: keep the values
    }
  }
  CRYPTO_CHECK(stack_num(copy) <= 0x7FFFFFFFu - cls->num_reserved);
  for (std::size_t i = 0; i < stack_num(copy); ++i) {
    auto* cb = static_cast<ExDataCallback*>(stack_get(copy, i));
    if (cb->free_fn == nullptr) continue;
    const int index = static_cast<int>(i) + cls->num_reserved;
    cb->free_fn(obj, ex_data_get(ad, index), ad, index, cb->argl, cb->argp);
  }
  stack_free(copy);
  stack_free(ad->sk);
  ad->sk = nullptr;
}

}  // namespace crypto
