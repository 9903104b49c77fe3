#pragma once
// Byte streams: a stream object over a method record of hooks, with optional observer callbacks
// and byte counters, the writing operations the key printers use (write, text write, indent,
// formatted print) and one stream type over a C runtime FILE.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace crypto {

struct Bio;

enum BioReason : int {
  BIO_R_BAD_FOPEN_MODE = 100,
  BIO_R_UNINITIALIZED = 114,
  BIO_R_UNSUPPORTED_METHOD = 115,
  BIO_R_SYS_LIB = 2,
};

// Observer operation codes; BIO_CB_RETURN marks the call after the operation.
inline constexpr int BIO_CB_READ = 2;
inline constexpr int BIO_CB_WRITE = 3;
inline constexpr int BIO_CB_PUTS = 4;
inline constexpr int BIO_CB_GETS = 5;
inline constexpr int BIO_CB_CTRL = 6;
inline constexpr int BIO_CB_RETURN = 0x80;

// File control commands.
inline constexpr int BIO_CTRL_RESET = 1;
inline constexpr int BIO_CTRL_EOF = 2;
inline constexpr int BIO_CTRL_INFO = 3;
inline constexpr int BIO_CTRL_GET_CLOSE = 8;
inline constexpr int BIO_CTRL_SET_CLOSE = 9;
inline constexpr int BIO_CTRL_FLUSH = 11;
inline constexpr int BIO_C_SET_FILE_PTR = 106;
inline constexpr int BIO_C_GET_FILE_PTR = 107;
inline constexpr int BIO_C_SET_FILENAME = 108;
inline constexpr int BIO_C_FILE_SEEK = 128;
inline constexpr int BIO_C_FILE_TELL = 133;
// Flag bits of the open and adopt commands.
inline constexpr long BIO_CLOSE = 0x01;
inline constexpr long BIO_FP_READ = 0x02;
inline constexpr long BIO_FP_WRITE = 0x04;
inline constexpr long BIO_FP_APPEND = 0x08;
inline constexpr long BIO_FP_TEXT = 0x10;

struct BioMethod {
  int type;
  const char* name;
  int (*write)(Bio* bio, const char* data, int len);
  int (*read)(Bio* bio, char* buf, int len);
  int (*puts)(Bio* bio, const char* text);
  int (*gets)(Bio* bio, char* buf, int size);
  long (*ctrl)(Bio* bio, int command, long number, void* pointer);
  int (*create)(Bio* bio);
  int (*destroy)(Bio* bio);
  long (*callback_ctrl)(Bio* bio, int command, void* fp);
};

using BioCallbackEx = long (*)(Bio* bio, int oper, const char* argp, size_t len, int argi,
                               long argl, int ret, size_t* processed);
using BioCallback = long (*)(Bio* bio, int oper, const char* argp, int argi, long argl, long ret);

struct Bio {
  const BioMethod* method;
  BioCallbackEx callback_ex;
  BioCallback callback;
  int initialized;
  int close_on_free;
  std::FILE* file;
  uint64_t bytes_read;
  uint64_t bytes_written;
};

const BioMethod* bio_file_method();
// A stream of `method` (create hook run); released with bio_free (destroy hook run).
Bio* bio_new(const BioMethod* method);
void bio_free(Bio* bio);
// A file stream over `file`; with close set, releasing the stream closes the file.
Bio* bio_new_fp(std::FILE* file, bool close);

int bio_write(Bio* bio, const void* data, int len);
int bio_puts(Bio* bio, const char* text);
int bio_indent(Bio* bio, unsigned indent, unsigned max_indent);
int bio_printf(Bio* bio, const char* format, ...) __attribute__((format(printf, 2, 3)));
long bio_ctrl(Bio* bio, int command, long number, void* pointer);

}  // namespace crypto
