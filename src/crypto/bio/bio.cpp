/*
 * Implements the byte streams declared in bio.h. bio_write and bio_puts first check that the
 * stream has a usable method, then hand over to frame, which runs the method's write or text hook
 * between optional before and after observer calls and adds successful byte counts to
 * bytes_written. bio_indent and bio_printf are built on those two calls. bio_ctrl passes commands
 * straight to the method's ctrl hook without any observer call. The FILE stream maps each hook
 * onto C stdio and owns its FILE only while close_on_free is set.
 */
#include "crypto/bio/bio.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"

#define BIO_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_BIO, (reason))

namespace crypto {

namespace {

// The older observer form, bridged from the full one.
long bridge(Bio* bio, int oper, const char* data, size_t len, int argi, long argl, long ret,
            size_t* processed) {
  // Only the older callback may be set here: observe prefers the full one when it exists.
  CRYPTO_CHECK(bio->callback != nullptr && bio->callback_ex == nullptr);
  const int base = oper & ~BIO_CB_RETURN;
  int ilen = 0;
  // Only read, write and gets carry a length, and the older form takes it as an int, so anything
  // above INT_MAX fails with -1 before the callback runs.
  if (base == BIO_CB_READ || base == BIO_CB_WRITE || base == BIO_CB_GETS) {
    if (len > INT_MAX) return -1;
    ilen = static_cast<int>(len);
  }
  // The older form reports counts through its return value. For a successful 10-byte write, ret
  // becomes 10; if the callback returns 10, *processed is set to 10 and 1 is returned.
  const bool after = (oper & BIO_CB_RETURN) != 0 && base != BIO_CB_CTRL;
  if (after && ret > 0) {
    if (*processed > INT_MAX) return -1;
    ret = static_cast<long>(*processed);
  }
  const long r = bio->callback(bio, oper, data, ilen, argi, ret);
  // A before-call, or an after-call the callback failed, passes the callback's own value through.
  if (r < 1 || !after) return r;
  *processed = static_cast<size_t>(r);
  return 1;
}

long observe(Bio* bio, int oper, const char* data, size_t len, long ret, size_t* processed) {
  // Neither form receives argi or argl; the result is narrowed to int for the full form.
  if (bio->callback_ex != nullptr) {
    return bio->callback_ex(bio, oper, data, len, 0, 0, static_cast<int>(ret), processed);
  }
  return bridge(bio, oper, data, len, 0, 0, ret, processed);
}

bool has_observer(const Bio* bio) {
  return bio->callback_ex != nullptr || bio->callback != nullptr;
}

// One write-like operation inside the observer frame.
int frame(Bio* bio, int code, const char* data, size_t len, int (*run)(Bio*, const char*, size_t)) {
  if (has_observer(bio)) {
    // The call before the operation has no processed count to report.
    const long r = observe(bio, code, data, code == BIO_CB_PUTS ? 0 : len, 1, nullptr);
    // A before-call result below 1 cancels the operation without running it.
    if (r < 1) return static_cast<int>(r);
  }
  if (!bio->initialized) {
    BIO_PUSH(BIO_R_UNINITIALIZED);
    return -2;
  }
  int result = run(bio, data, len);
  size_t processed = 0;
  // A positive result is counted and reduced to 1, so the after-observer sees a success flag and
  // the count separately. A 5-byte write adds 5 to bytes_written and returns 5.
  if (result >= 1) {
    processed = static_cast<size_t>(result);
    bio->bytes_written += processed;
    result = 1;
  }
  // The after-observer may rewrite processed or veto the result. Without an observer, a failure is
  // returned as is.
  if (has_observer(bio)) {
    const long r = observe(bio, code | BIO_CB_RETURN, data, len, result, &processed);
    if (r < 1) return static_cast<int>(r);
  } else if (result < 1) {
    return result;
  }
  return processed > INT_MAX ? -1 : static_cast<int>(processed);
}

int run_write(Bio* bio, const char* data, size_t len) {
  return bio->method->write(bio, data, static_cast<int>(len));
}
// Without a puts hook, the text is measured and written through the write hook.
int run_puts(Bio* bio, const char* text, size_t) {
  if (bio->method->puts != nullptr) return bio->method->puts(bio, text);
  const size_t n = std::strlen(text);
  if (n > INT_MAX) {
    BIO_PUSH(ERR_OVERFLOW);
    return -1;
  }
  return bio->method->write(bio, text, static_cast<int>(n));
}

// For text output a method with only a puts hook is enough.
bool usable(const Bio* bio, bool text) {
  if (bio == nullptr || bio->method == nullptr ||
      (bio->method->write == nullptr && !(text && bio->method->puts != nullptr))) {
    BIO_PUSH(BIO_R_UNSUPPORTED_METHOD);
    return false;
  }
  return true;
}

// ---- The FILE stream ----------------------------------------------------------------------------

int file_write(Bio* bio, const char* data, int len) {
  if (!bio->initialized) return 0;
  // One item of len bytes is written, so the count is 1 only on a full write. That returns len;
  // anything less returns 0.
  const size_t r = std::fwrite(data, static_cast<size_t>(len), 1, bio->file);
  return r < 1 ? static_cast<int>(r) : len;
}

int file_read(Bio* bio, char* buf, int len) {
  if (!bio->initialized) return 0;
  const size_t n = std::fread(buf, 1, static_cast<size_t>(len), bio->file);
  // A zero count without a stream error is end of file and returns 0.
  if (n == 0 && std::ferror(bio->file)) {
    CRYPTO_PUT_ERROR(ERR_LIB_SYS, 0);
    BIO_PUSH(BIO_R_SYS_LIB);
    return -1;
  }
  return static_cast<int>(n);
}

int file_gets(Bio* bio, char* buf, int size) {
  // fgets fails on end of file or on error; either way buf is left empty and 0 is returned.
  if (size == 0) return 0;
  if (std::fgets(buf, size, bio->file) == nullptr) {
    buf[0] = '\0';
    return 0;
  }
  return static_cast<int>(std::strlen(buf));
}

int file_free(Bio* bio) {
  // A FILE that is not owned is left open and stays attached.
  if (bio->close_on_free) {
    if (bio->initialized && bio->file != nullptr) std::fclose(bio->file);
    bio->file = nullptr;
    bio->initialized = 0;
  }
  return 1;
}

long file_ctrl(Bio* bio, int command, long number, void* pointer) {
  switch (command) {
    case BIO_CTRL_RESET:
      return std::fseek(bio->file, 0, SEEK_SET);
    case BIO_C_FILE_SEEK:
      return std::fseek(bio->file, number, SEEK_SET);
    case BIO_CTRL_EOF:
      return std::feof(bio->file);
    case BIO_CTRL_INFO:
    case BIO_C_FILE_TELL:
      return std::ftell(bio->file);
    case BIO_CTRL_GET_CLOSE:
      return bio->close_on_free;
    case BIO_CTRL_SET_CLOSE:
      bio->close_on_free = static_cast<int>(number);
      return 1;
    case BIO_CTRL_FLUSH:
      return std::fflush(bio->file) == 0 ? 1 : 0;
    case BIO_C_SET_FILE_PTR:
      // Any owned file is closed first; only the BIO_CLOSE bit of number is kept.
      file_free(bio);
      bio->file = static_cast<std::FILE*>(pointer);
      bio->initialized = 1;
      bio->close_on_free = static_cast<int>(number & BIO_CLOSE);
      // Text or binary translation: the same on this platform.
      return 1;
    case BIO_C_GET_FILE_PTR:
      if (pointer != nullptr) *static_cast<std::FILE**>(pointer) = bio->file;
      return 1;
    case BIO_C_SET_FILENAME: {
      if (bio->close_on_free && bio->initialized && bio->file != nullptr) std::fclose(bio->file);
      bio->file = nullptr;
      bio->initialized = 0;
      bio->close_on_free = static_cast<int>(number & BIO_CLOSE);
      const char* mode;
      // Append takes precedence over the other flags. READ|WRITE gives "rb+" and WRITE alone gives
      // "wb", which truncates. With none of the three flags the command fails.
      if (number & BIO_FP_APPEND) {
        mode = (number & BIO_FP_READ) ? "ab+" : "ab";
      } else if (number & BIO_FP_READ) {
        mode = (number & BIO_FP_WRITE) ? "rb+" : "rb";
      } else if (number & BIO_FP_WRITE) {
        mode = "wb";
      } else {
        BIO_PUSH(BIO_R_BAD_FOPEN_MODE);
        return 0;
      }
      const char* name = static_cast<const char*>(pointer);
      // "e": close-on-exec, so that no child process inherits the file.
      const std::string mode_cloexec = std::string(mode) + "e";
      std::FILE* f = std::fopen(name, mode_cloexec.c_str());
      if (f == nullptr) {
        CRYPTO_PUT_ERROR(ERR_LIB_SYS, 0);
        error_add_data_format("fopen('%s','%s')", name, mode);
        BIO_PUSH(BIO_R_SYS_LIB);
        return 0;
      }
      bio->file = f;
      bio->initialized = 1;
      return 1;
    }
    default:
      return 0;
  }
}

// There is no puts hook, so bio_puts writes via strlen and file_write. file_free serves as the
// destroy hook.
constexpr BioMethod kFileMethod = {0x402,     "FILE pointer", file_write, file_read, nullptr,
                                   file_gets, file_ctrl,      nullptr,    file_free, nullptr};

}  // namespace

const BioMethod* bio_file_method() { return &kFileMethod; }

Bio* bio_new(const BioMethod* method) {
  // Zeroed memory leaves both callbacks, the counters and the file null or 0, and the stream
  // uninitialized. method is dereferenced, so it must not be null.
  auto* bio = static_cast<Bio*>(mem_zalloc(sizeof(Bio)));
  if (bio == nullptr) return nullptr;
  bio->method = method;
  if (method->create != nullptr && !method->create(bio)) {
    mem_free(bio);
    return nullptr;
  }
  return bio;
}

void bio_free(Bio* bio) {
  if (bio == nullptr) return;
  if (bio->method != nullptr && bio->method->destroy != nullptr) bio->method->destroy(bio);
  mem_free(bio);
}

Bio* bio_new_fp(std::FILE* file, bool close) {
  Bio* bio = bio_new(bio_file_method());
  // The result of the adopt command is not checked.
  if (bio != nullptr) bio_ctrl(bio, BIO_C_SET_FILE_PTR, close ? BIO_CLOSE : 0, file);
  return bio;
}

long bio_ctrl(Bio* bio, int command, long number, void* pointer) {
  if (bio == nullptr || bio->method == nullptr || bio->method->ctrl == nullptr) {
    BIO_PUSH(BIO_R_UNSUPPORTED_METHOD);
    return -2;
  }
  return bio->method->ctrl(bio, command, number, pointer);
}

int bio_write(Bio* bio, const void* data, int len) {
  // Even a stream with a puts hook is refused here without a write hook. A length below 1 returns
  // 0 and never reaches the observers.
  if (!usable(bio, false) || bio->method->write == nullptr) return -2;
  if (len < 1) return 0;
  return frame(bio, BIO_CB_WRITE, static_cast<const char*>(data), static_cast<size_t>(len),
               run_write);
}

int bio_puts(Bio* bio, const char* text) {
  if (!usable(bio, true)) return -2;
  // The length is passed as 0; run_puts measures the text itself.
  return frame(bio, BIO_CB_PUTS, text, 0, run_puts);
}

int bio_indent(Bio* bio, unsigned indent, unsigned max_indent) {
  if (indent > max_indent) indent = max_indent;
  // The count is clamped first: indent 6 with max 4 writes four single spaces. Any write that does
  // not report exactly 1 byte returns 0.
  while (indent-- > 0) {
    if (bio_puts(bio, " ") != 1) return 0;
  }
  return 1;
}

int bio_printf(Bio* bio, const char* format, ...) {
  char buf[256];
  std::va_list args;
  va_start(args, format);
  const int len = std::vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  if (len < 0) return -1;
  // vsnprintf returns the length without the terminator, so anything under 256 fits the stack
  // buffer. A 300-character result goes to a 301-byte heap buffer instead.
  if (len < static_cast<int>(sizeof(buf))) return bio_write(bio, buf, len);
  auto* big = static_cast<char*>(mem_alloc(static_cast<size_t>(len) + 1));
  if (big == nullptr) return -1;
  // The first pass consumed args, so the list is restarted before formatting again.
  va_start(args, format);
  const int again = std::vsnprintf(big, static_cast<size_t>(len) + 1, format, args);
  va_end(args);
  CRYPTO_CHECK(again == len);
  const int ret = bio_write(bio, big, len);
  mem_free(big);
  return ret;
}

}  // namespace crypto
