// Error recording, consistency checks, zeroing allocation and the capability word of the
// big-number library.
#include <cpuid.h>
#include <sys/random.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/bn/internal/bn_internal.h"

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

void bn_push_error(int reason, const char* /*file*/, int /*line*/) {
  t_error_count++;
  t_last_reason = reason;
}

void bn_check_failed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
  std::abort();
}

void bn_cleanse(void* p, size_t bytes) {
  if (p != nullptr && bytes != 0) explicit_bzero(p, bytes);
}

void* bn_zalloc(size_t bytes) {
  void* p = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (p == nullptr) bn_push_error(BN_R_ALLOC_FAILED, __FILE__, __LINE__);
  return p;
}

void bn_free_cleansed(void* p, size_t bytes) {
  if (p == nullptr) return;
  bn_cleanse(p, bytes);
  std::free(p);
}

// Stand-ins until the library core lands.
void bn_random_bytes(uint8_t* out, size_t len, const uint8_t* /*user_input*/, int /*use*/) {
  while (len > 0) {
    ssize_t n = getrandom(out, len, 0);
    if (n <= 0) std::abort();
    out += n;
    len -= static_cast<size_t>(n);
  }
}

uint32_t bn_cap_word2() {
  static const uint32_t word = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0u;
    return b;
  }();
  return word;
}

}  // namespace internal
}  // namespace crypto
