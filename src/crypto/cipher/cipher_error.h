/*
 * Reason codes of the cipher library and the call that records one on the thread's error queue,
 * together with the source file and line it gives.
 */
#pragma once

// Reasons of the cipher library (library 30) pushed onto the thread's error queue.

#include "crypto/core/err.h"

namespace crypto {

enum CipherReason : int {
  CIPHER_R_BAD_DECRYPT = 101,
  CIPHER_R_BAD_KEY_LENGTH = 102,
  CIPHER_R_BUFFER_TOO_SMALL = 103,
  CIPHER_R_CTRL_NOT_IMPLEMENTED = 104,
  CIPHER_R_INITIALIZATION_ERROR = 107,
  CIPHER_R_INVALID_NONCE_SIZE = 111,
  CIPHER_R_INVALID_OPERATION = 112,
  CIPHER_R_OUTPUT_ALIASES_INPUT = 115,
  CIPHER_R_TAG_TOO_LARGE = 116,
  CIPHER_R_TOO_LARGE = 117,
  CIPHER_R_UNSUPPORTED_KEY_SIZE = 120,
  CIPHER_R_UNSUPPORTED_NONCE_SIZE = 121,
  CIPHER_R_NO_DIRECTION_SET = 124,
  CIPHER_R_INVALID_NONCE = 125,
  CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX = 141,
};

void cipher_put_error(int reason, const char* file, int line);

// The macro supplies the file and line where it is written, so each report names the call site
// that failed.
#define CIPHER_PUT_ERROR(reason) ::crypto::cipher_put_error((reason), __FILE__, __LINE__)

}  // namespace crypto
