// Error recording, consistency checks, allocation, randomness and the capability word of the
// big-number library, over the library core.
#include <cstdio>
#include <cstdlib>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/core/cpu.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/rand/rand.h"

namespace crypto {

namespace {
thread_local int t_error_count = 0;
thread_local int t_last_reason = 0;
}  // namespace

int bn_error_count() { return t_error_count; }
int bn_last_error_reason() { return t_last_reason; }
void bn_clear_errors() {
  t_error_count = 0;
  t_last_reason = 0;
}

namespace internal {

void bn_push_error(int reason, const char* file, int line) {
  t_error_count++;
  t_last_reason = reason;
  error_queue_push(ERR_LIB_BN, reason, file, static_cast<unsigned>(line));
}

void bn_cleanse(void* p, size_t bytes) {
  if (p != nullptr && bytes != 0) cleanse(p, bytes);
}

void* bn_zalloc(size_t bytes) {
  void* p = mem_zalloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) {
    t_error_count++;
    t_last_reason = BN_R_ALLOC_FAILED;
  }
  return p;
}

// The library allocator zeroes every block before releasing it.
void bn_free_cleansed(void* p, size_t /*bytes*/) { mem_free(p); }

void bn_random_bytes(uint8_t* out, size_t len, const uint8_t user_input[32], int use_user_input) {
  rand_bytes_with_additional(out, len, user_input, use_user_input);
}

uint32_t bn_cap_word2() { return cpu_caps().words[2]; }

}  // namespace internal
}  // namespace crypto
