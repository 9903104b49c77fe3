#pragma once

// A small CPU-timing jitter entropy collector. Each sample times a burst of memory and hashing
// work with the time-stamp counter; the variation of those timings is the noise. Samples pass a
// stuck test and two health tests (repetition count and adaptive proportion) and are conditioned
// through SHA3-256. A failed health test marks the collector broken: every later read is short,
// and the caller replaces the collector.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace crypto {

struct JitterCollector;

// Flags: JENT_FORCE_FIPS keeps the health tests on (they always are here; accepted for shape).
inline constexpr unsigned JENT_FORCE_FIPS = 1u << 5;

// Runs the start-up self-test of the noise source and allocates a collector; nullptr when the
// timer is unusable. `osr` is the oversampling rate (0 means 1).
JitterCollector* jent_entropy_collector_alloc(unsigned osr, unsigned flags) noexcept;
// Writes up to `len` conditioned bytes; returns the number written, which is short (possibly 0)
// when a health test failed, or -1 for bad arguments.
ssize_t jent_read_entropy(JitterCollector* ec, std::uint8_t* data, std::size_t len) noexcept;
void jent_entropy_collector_free(JitterCollector* ec) noexcept;

// Test-only: replaces the time source (nullptr restores the time-stamp counter).
void jent_set_timer_for_test(std::uint64_t (*timer)()) noexcept;

}  // namespace crypto
