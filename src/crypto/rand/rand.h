#pragma once

// The library's random bytes. Every thread draws from its own CTR-DRBG, seeded from a tree of
// generators whose root takes CPU-jitter entropy; each thread seeding and reseed also mixes in the
// system generator, and each request the processor's RDRAND when present. The generator never
// reports failure: any failure of it or of an entropy source ends the process.

#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto {

// Fills `out` with `len` random bytes; always returns 1.
int rand_bytes(std::uint8_t* out, std::size_t len) noexcept;
inline int rand_bytes(std::span<std::uint8_t> out) noexcept {
  return rand_bytes(out.data(), out.size());
}

// As rand_bytes; when `use_user_input` is 1 the caller's 32 bytes are mixed into the request.
void rand_bytes_with_additional(std::uint8_t* out, std::size_t len,
                                const std::uint8_t user_input[32], int use_user_input) noexcept;

// Counters of the calling thread's generator, for tests.
struct RandThreadStats {
  bool exists;
  std::uint64_t generate_calls;  // since the last reseed
  std::uint64_t reseed_count;
  std::uint64_t reseed_counter;  // of the thread's CTR-DRBG
};
RandThreadStats rand_thread_stats_for_test() noexcept;

}  // namespace crypto
