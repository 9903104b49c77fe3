#pragma once

// Entropy sources behind the random generator: the tree source (per-thread CTR-DRBG nodes under a
// process-wide root seeded from jitter entropy), the system generator, RDRAND and the detector of
// uniqueness-breaking events (fork).

#include <cstddef>
#include <cstdint>

namespace crypto {

struct SourceHandle;

struct EntropySource {
  int (*init)(SourceHandle* handle);
  void (*zeroize)(SourceHandle* handle);
  void (*free)(SourceHandle* handle);
  int (*get_seed)(SourceHandle* handle, std::uint8_t out[48]);
  int (*get_extra_entropy)(SourceHandle* handle, std::uint8_t out[48]);          // optional
  int (*get_prediction_resistance)(SourceHandle* handle, std::uint8_t out[32]);  // optional
  std::uint32_t id;
};

struct SourceHandle {
  void* instance;
  const EntropySource* method;
};

// The source every new thread uses (the tree source; the RDRAND hook is present only when the
// capability words show RDRAND at first use).
const EntropySource* entropy_source_get() noexcept;

// The operating-system source (id 2): seeds straight from the system generator. Only chosen in
// FIPS mode, which this program never enables; kept for completeness and tests.
const EntropySource* entropy_source_os() noexcept;

// Test-only: threads that create their generator afterwards use `source` (nullptr restores the
// tree source).
void entropy_source_set_for_test(const EntropySource* source) noexcept;

// Fills from the system generator; ends the process when the kernel refuses.
void os_entropy_fill(std::uint8_t* out, std::size_t len) noexcept;
// Test-only: makes the system generator report failure.
void os_entropy_fail_for_test(bool fail) noexcept;

// One RDRAND per 8-byte word, no retry; 0 when the instruction gives no value or returns 0 or all
// ones. `len` must be a multiple of 8.
int rdrand_fill(std::uint8_t* out, std::size_t len) noexcept;
// Test-only: makes rdrand_fill fail.
void rdrand_fail_for_test(bool fail) noexcept;

// Uniqueness-breaking-event generation: changes after a fork. 0 with (14, 67) for a null output.
int ube_current_generation(std::uint64_t* out) noexcept;

// Tree-source counters, for tests.
struct TreeNodeStats {
  std::uint64_t reseed_count;
  std::uint64_t reseed_counter;
};
bool tree_root_stats_for_test(TreeNodeStats* out) noexcept;

// Exit handlers (registered at start-up).
void tree_root_destroy() noexcept;

}  // namespace crypto
