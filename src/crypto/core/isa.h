#pragma once

// Processor-specific routines are compiled for plain x86-64 like the rest of the library and carry
// their instruction-set needs on the function itself, so one binary holds every path and the
// capability words pick one at run time. Never build a crypto target with -mavx2, -msha, etc.
//
//   CRYPTO_TARGET("sha,ssse3") void sha256_block_shaext(...);
#define CRYPTO_TARGET(...) __attribute__((target(__VA_ARGS__)))

// Keeps a routine out of line so its target attribute cannot leak into a caller through inlining.
#define CRYPTO_NOINLINE __attribute__((noinline))
