#include "crypto/rand/jitter.h"

#include <x86intrin.h>

#include <time.h>

#include <atomic>
#include <cstring>
#include <new>

#include "crypto/core/mem.h"
#include "crypto/digest/keccak.h"

namespace crypto {

namespace {

constexpr std::size_t kMemorySize = 64 * 1024;
constexpr std::size_t kOutputBits = 256;
constexpr std::size_t kSafetySamples = 64;
// Health-test cut-offs for a noise source credited with at least one bit per sample at the
// false-positive rate 2^-30: repetition count 30; adaptive proportion 325 of a 512 window.
constexpr unsigned kRctCutoff = 30;
constexpr unsigned kAptWindow = 512;
constexpr unsigned kAptCutoff = 325;
constexpr unsigned kStartupSamples = 1024;

std::atomic<std::uint64_t (*)()> g_timer_override{nullptr};

std::uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The time-stamp counter first; some virtual machines make it too coarse, and then the
// nanosecond monotonic clock serves as the second choice.
std::uint64_t read_timer(bool use_clock) {
  if (auto* t = g_timer_override.load(std::memory_order_relaxed)) return t();
  return use_clock ? monotonic_ns() : __rdtsc();
}

}  // namespace

struct JitterCollector {
  bool use_clock;
  unsigned osr;
  unsigned flags;
  std::uint8_t* memory;
  std::size_t mem_location;
  std::uint64_t prev_time;
  std::uint64_t last_delta;
  std::uint64_t last_delta2;
  // Repetition count test.
  unsigned rct_count;
  // Adaptive proportion test.
  std::uint64_t apt_base;
  unsigned apt_count;
  unsigned apt_observations;
  bool health_failure;
  KeccakState pool;
};

namespace {

// Memory noise: read-modify-write walk over a buffer larger than the L1 cache; the number of steps
// depends on the low bits of the previous timing, which feeds the timing variation back in.
void memory_noise(JitterCollector* ec, std::uint64_t seed) {
  const unsigned steps = 64 + static_cast<unsigned>(seed & 0x3F);
  for (unsigned i = 0; i < steps; ++i) {
    std::uint8_t* p = ec->memory + ec->mem_location;
    *p = static_cast<std::uint8_t>(*p + 1);
    ec->mem_location = (ec->mem_location + 4093) % kMemorySize;
  }
}

// One raw sample: the time taken by a burst of noise work. Returns true when the sample is stuck
// (its first, second or third discrete derivative is zero) and carries no entropy.
bool take_sample(JitterCollector* ec, std::uint64_t* delta_out) {
  memory_noise(ec, ec->last_delta);
  const std::uint64_t now = read_timer(ec->use_clock);
  const std::uint64_t delta = now - ec->prev_time;
  ec->prev_time = now;
  const std::uint64_t delta2 = delta - ec->last_delta;
  const std::uint64_t delta3 = delta2 - ec->last_delta2;
  ec->last_delta = delta;
  ec->last_delta2 = delta2;
  *delta_out = delta;
  return delta == 0 || delta2 == 0 || delta3 == 0;
}

void health_tests(JitterCollector* ec, std::uint64_t delta, bool stuck) {
  // Repetition count: stuck samples in a row.
  if (stuck) {
    if (++ec->rct_count >= kRctCutoff * (ec->osr ? ec->osr : 1)) ec->health_failure = true;
  } else {
    ec->rct_count = 0;
  }
  // Adaptive proportion: how often the window's first value recurs inside the window.
  if (ec->apt_observations == 0) {
    ec->apt_base = delta;
    ec->apt_count = 0;
  } else if (delta == ec->apt_base) {
    if (++ec->apt_count >= kAptCutoff) ec->health_failure = true;
  }
  if (++ec->apt_observations >= kAptWindow) ec->apt_observations = 0;
}

// Collects one conditioned 32-byte block. False when a health test failed.
bool generate_block(JitterCollector* ec, std::uint8_t out[32]) {
  const std::size_t needed = (kOutputBits + kSafetySamples) * (ec->osr ? ec->osr : 1);
  std::size_t good = 0;
  while (good < needed) {
    std::uint64_t delta;
    const bool stuck = take_sample(ec, &delta);
    health_tests(ec, delta, stuck);
    if (ec->health_failure) return false;
    sha3_update(&ec->pool, &delta, sizeof delta);
    if (!stuck) ++good;
  }
  // Squeeze the pool and restart it with its own output, so consecutive blocks chain.
  sha3_final(out, &ec->pool);
  sha3_256_init(&ec->pool);
  sha3_update(&ec->pool, out, 32);
  return true;
}

}  // namespace

namespace {

JitterCollector* alloc_with_timer(unsigned osr, unsigned flags, bool use_clock) {
  auto* ec = new (std::nothrow) JitterCollector{};
  if (ec == nullptr) return nullptr;
  ec->memory = static_cast<std::uint8_t*>(mem_zalloc(kMemorySize));
  if (ec->memory == nullptr) {
    delete ec;
    return nullptr;
  }
  ec->use_clock = use_clock;
  ec->osr = osr == 0 ? 1 : osr;
  ec->flags = flags;
  sha3_256_init(&ec->pool);
  ec->prev_time = read_timer(use_clock);
  // Start-up test: the timer must move and the samples must pass the health tests.
  unsigned stuck_count = 0;
  for (unsigned i = 0; i < kStartupSamples; ++i) {
    std::uint64_t delta;
    bool stuck = take_sample(ec, &delta);
    health_tests(ec, delta, stuck);
    stuck_count += stuck;
    sha3_update(&ec->pool, &delta, sizeof delta);
  }
  if (ec->health_failure || stuck_count > kStartupSamples * 9 / 10) {
    jent_entropy_collector_free(ec);
    return nullptr;
  }
  return ec;
}

}  // namespace

JitterCollector* jent_entropy_collector_alloc(unsigned osr, unsigned flags) noexcept {
  if (JitterCollector* ec = alloc_with_timer(osr, flags, false)) return ec;
  return alloc_with_timer(osr, flags, true);
}

ssize_t jent_read_entropy(JitterCollector* ec, std::uint8_t* data, std::size_t len) noexcept {
  if (ec == nullptr || data == nullptr) return -1;
  std::size_t done = 0;
  std::uint8_t block[32];
  while (done < len && !ec->health_failure) {
    if (!generate_block(ec, block)) break;
    std::size_t n = len - done < sizeof block ? len - done : sizeof block;
    std::memcpy(data + done, block, n);
    done += n;
  }
  cleanse(block, sizeof block);
  return static_cast<ssize_t>(done);
}

void jent_entropy_collector_free(JitterCollector* ec) noexcept {
  if (ec == nullptr) return;
  mem_free(ec->memory);
  cleanse(ec, sizeof *ec);
  delete ec;
}

void jent_set_timer_for_test(std::uint64_t (*timer)()) noexcept {
  g_timer_override.store(timer, std::memory_order_relaxed);
}

}  // namespace crypto
