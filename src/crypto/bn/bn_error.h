#pragma once
// Failure reasons of the big-number library (library number 3).

namespace crypto {

inline constexpr int kBnLibrary = 3;

enum BnReason : int {
  BN_R_ARG2_LT_ARG3 = 100,
  BN_R_BIGNUM_TOO_LONG = 102,
  BN_R_BITS_TOO_SMALL = 103,
  BN_R_CALLED_WITH_EVEN_MODULUS = 104,
  BN_R_DIV_BY_ZERO = 105,
  BN_R_EXPAND_ON_STATIC_BIGNUM_DATA = 106,
  BN_R_INPUT_NOT_REDUCED = 107,
  BN_R_INVALID_RANGE = 108,
  BN_R_NEGATIVE_NUMBER = 109,
  BN_R_NOT_A_SQUARE = 110,
  BN_R_NOT_INITIALIZED = 111,
  BN_R_NO_INVERSE = 112,
  BN_R_P_IS_NOT_PRIME = 114,
  BN_R_TOO_MANY_ITERATIONS = 115,
  BN_R_TOO_MANY_TEMPORARY_VARIABLES = 116,
  BN_R_BAD_ENCODING = 117,
  BN_R_ENCODE_ERROR = 118,
  BN_R_INVALID_INPUT = 119,
  // Reasons shared by every library.
  BN_R_ALLOC_FAILED = 65,
  BN_R_NOT_CALLABLE = 66,
  BN_R_INTERNAL = 68,
};

// Number of errors recorded on this thread since the last clear, and the newest reason (0 when
// none). Used by tests and by callers that map a failure to their own error values.
int bn_error_count();
int bn_last_error_reason();
void bn_clear_errors();

}  // namespace crypto
