/*
 * Keeps a per-thread ring of recent failures with optional attached text. Each thread reaches its
 * own ErrorQueue through a thread_local, so no locking is needed, and its destructor frees the
 * texts at thread exit. top indexes the newest entry and bottom the slot just before the oldest;
 * equal indices mean empty, so one of the 16 slots is always unused. All the data setters attach
 * to the entry at top.
 */
#include "crypto/core/err.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace crypto {

namespace {

struct ErrorEntry {
  const char* file;
  char* data;  // malloc'd, owned
  std::uint32_t packed;
  std::uint16_t line;
};

constexpr unsigned kNumErrors = 16;

struct ErrorQueue {
  ErrorEntry errors[kNumErrors] = {};
  unsigned top = 0;
  unsigned bottom = 0;

  ~ErrorQueue() {
    for (auto& e : errors) std::free(e.data);
  }
};

ErrorQueue& queue() {
  thread_local ErrorQueue q;
  return q;
}

}  // namespace

void error_queue_push(int lib, int reason, const char* file, unsigned line) noexcept {
  if (lib == ERR_LIB_SYS && reason == 0) reason = errno;
  ErrorQueue& q = queue();
  // On a full ring, pushing when top is 15 and bottom is 0 moves top to 0, which meets bottom, so
  // bottom moves to 1 and the oldest entry is dropped.
  q.top = (q.top + 1) % kNumErrors;
  if (q.top == q.bottom) q.bottom = (q.bottom + 1) % kNumErrors;
  ErrorEntry& e = q.errors[q.top];
  // The reused slot may still hold text from a dropped entry, so it is freed before the reset.
  std::free(e.data);
  e = ErrorEntry{};
  e.file = file;
  // Lines above 65535 wrap, because only 16 bits are kept.
  e.line = static_cast<std::uint16_t>(line);
  e.packed = err_pack(lib, reason);
}

std::uint32_t error_peek_first() noexcept {
  ErrorQueue& q = queue();
  if (q.top == q.bottom) return 0;
  // The oldest entry sits just after bottom.
  return q.errors[(q.bottom + 1) % kNumErrors].packed;
}

std::uint32_t error_peek_last() noexcept {
  ErrorQueue& q = queue();
  if (q.top == q.bottom) return 0;
  return q.errors[q.top].packed;
}

const char* error_peek_last_data() noexcept {
  ErrorQueue& q = queue();
  if (q.top == q.bottom) return nullptr;
  return q.errors[q.top].data;
}

void error_queue_clear() noexcept {
  ErrorQueue& q = queue();
  for (auto& e : q.errors) {
    std::free(e.data);
    e = ErrorEntry{};
  }
  q.top = q.bottom = 0;
}

void error_set_data(const char* text) noexcept {
  ErrorQueue& q = queue();
  if (q.top == q.bottom || text == nullptr) return;
  char* copy = strdup(text);
  std::free(q.errors[q.top].data);
  q.errors[q.top].data = copy;
}

void error_add_data(unsigned count, ...) noexcept {
  std::size_t total = 0;
  va_list args;
  va_start(args, count);
  for (unsigned i = 0; i < count; ++i) {
    const char* s = va_arg(args, const char*);
    // Null pieces are skipped, both here and in the copy loop.
    if (s != nullptr && __builtin_add_overflow(total, std::strlen(s), &total)) {
      va_end(args);
      return;
    }
  }
  va_end(args);
  // Stops total + 1 from wrapping to 0.
  if (total == SIZE_MAX) return;
  char* buf = static_cast<char*>(std::malloc(total + 1));
  if (buf == nullptr) return;
  buf[0] = 0;
  va_start(args, count);
  for (unsigned i = 0; i < count; ++i) {
    const char* s = va_arg(args, const char*);
    if (s != nullptr) std::strcat(buf, s);
  }
  va_end(args);
  error_set_data(buf);
  std::free(buf);
}

void error_add_data_format(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  const int n = vasprintf(&text, format, args);
  va_end(args);
  if (n < 0) return;
  error_set_data(text);
  std::free(text);
}

}  // namespace crypto
