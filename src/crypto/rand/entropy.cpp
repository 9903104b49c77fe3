/*
 * Supplies seed material for random generators through tables of function pointers
 * (EntropySource). The default tree source keeps one process-wide root CTR_DRBG, seeded and
 * reseeded from jitter entropy, and gives each handle its own node DRBG seeded from that root.
 * Every draw from the root or a node runs under one root mutex. A node reseeds when the
 * uniqueness-breaking-event (UBE) generation changes, which follows the fork generation, or when
 * its generate count passes its interval. An OS-backed source, RDRAND and OS fill helpers, and
 * switches that force failure in tests sit beside it.
 */
#include "crypto/rand/entropy.h"

#include <immintrin.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "crypto/core/cpu.h"
#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/fork_generation.h"
#include "crypto/core/isa.h"
#include "crypto/core/mem.h"
#include "crypto/rand/ctr_drbg.h"
#include "crypto/rand/jitter.h"
#include "platform/system_random.h"

namespace crypto {

namespace {

// A DRBG's reseed_counter counts generate calls since its last reseed, so the root reseeds after
// 2^24 draws and each node after 2^20.
constexpr std::uint64_t kRootReseedInterval = std::uint64_t{1} << 24;
constexpr std::uint64_t kNodeReseedInterval = std::uint64_t{1} << 20;
constexpr unsigned kJitterOsr = 0;
constexpr unsigned kJitterFlags = JENT_FORCE_FIPS;
constexpr int kJitterAttempts = 3;
constexpr int kRdrandAttempts = 10;

struct TreeNode {
  std::uint8_t is_root;
  CtrDrbg drbg;
  std::uint64_t reseed_interval;
  std::uint64_t reseed_count;
  std::uint64_t ube_generation;
  // Set to 1 when a UBE generation could be read at node creation; otherwise the node mixes 32 OS
  // bytes into every generate as additional input.
  std::uint8_t ube_available;
  JitterCollector* jitter_collector;
};

// The root lives for the process; its lock is never destroyed, so exit-time users stay safe.
std::mutex& root_lock() {
  static auto* m = new std::mutex;
  return *m;
}
TreeNode* g_root = nullptr;
std::once_flag g_root_once;

std::atomic<bool> g_rdrand_fail{false};
std::atomic<bool> g_os_fail{false};

// ---- uniqueness-breaking events ----

struct UbeState {
  std::shared_mutex lock;
  // Counts the times the fork generation was seen to change; cached_fork is the value last seen,
  // and failed makes every later query report no generation.
  std::uint64_t counter = 0;
  std::uint64_t cached_fork = 0;
  bool failed = false;
};

UbeState& ube_state() {
  static auto* s = [] {
    auto* st = new UbeState;
    st->cached_fork = fork_generation();
    // A fork generation of 0 at first use marks UBE tracking unavailable for the life of the
    // process.
    if (st->cached_fork == 0) st->failed = true;
    return st;
  }();
  return *s;
}

// ---- jitter ----

void jitter_seed_read(TreeNode* root, std::uint8_t out[48]) {
  // Returns only after a full 48-byte read; each failed read replaces the collector, and if a
  // replacement cannot be allocated the loop stops and the process ends.
  for (int attempt = 0; attempt < kJitterAttempts; ++attempt) {
    if (root->jitter_collector == nullptr) break;
    if (jent_read_entropy(root->jitter_collector, out, 48) == 48) return;
    jent_entropy_collector_free(root->jitter_collector);
    root->jitter_collector = jent_entropy_collector_alloc(kJitterOsr, kJitterFlags);
  }
  fatal_error("random generator: jitter entropy source failed");
}

void tree_drbg_root_init() {
  auto* root = new (std::nothrow) TreeNode{};
  if (root == nullptr) fatal_error("random generator: out of memory");
  root->is_root = 1;
  root->reseed_interval = kRootReseedInterval;
  std::uint64_t gen = 0;
  // The generation is 0 when UBE tracking is unavailable, and in that case the generation check in
  // tree_node_get_seed never fires for the root.
  root->ube_generation = ube_current_generation(&gen) ? gen : 0;
  root->jitter_collector = jent_entropy_collector_alloc(kJitterOsr, kJitterFlags);
  if (root->jitter_collector == nullptr) fatal_error("random generator: no jitter collector");
  std::uint8_t seed[48];
  jitter_seed_read(root, seed);
  if (!ctr_drbg_instantiate(&root->drbg, seed, nullptr, 0)) {
    fatal_error("random generator: root instantiate failed");
  }
  root->reseed_count = 1;
  cleanse(seed, sizeof seed);
  // The root is published only once it is fully seeded, and std::call_once makes other callers
  // wait until then.
  g_root = root;
}

// Draws 48 bytes from a node. The caller holds the root lock.
void tree_node_get_seed(TreeNode* node, std::uint8_t out[48]) {
  std::uint64_t gen = 0;
  bool reseed;
  // A changed generation forces a reseed whatever the counter says; otherwise a reseed happens
  // once reseed_counter exceeds the node's interval.
  if (ube_current_generation(&gen) && gen != node->ube_generation) {
    node->ube_generation = gen;
    reseed = true;
  } else {
    reseed = node->drbg.reseed_counter > node->reseed_interval;
  }
  if (reseed) {
    std::uint8_t seed[48];
    if (node->is_root) {
      jitter_seed_read(node, seed);
    } else {
      // A node reseeds from the root by calling this same function on it; the root lock taken by
      // the caller covers both levels, so nothing locks it again here.
      tree_node_get_seed(g_root, seed);
    }
    if (!ctr_drbg_reseed(&node->drbg, seed)) fatal_error("random generator: reseed failed");
    cleanse(seed, sizeof seed);
    node->reseed_count++;
  }
  std::uint8_t additional[32];
  std::size_t additional_len = 0;
  // Only nodes without UBE tracking take OS additional input, so the root and tracked nodes
  // generate with additional_len 0.
  if (!node->is_root && node->ube_available != 1) {
    os_entropy_fill(additional, sizeof additional);
    additional_len = sizeof additional;
  }
  if (!ctr_drbg_generate(&node->drbg, out, 48, additional, additional_len)) {
    fatal_error("random generator: tree generate failed");
  }
  cleanse(additional, sizeof additional);
}

void tree_node_reseed_from_os(TreeNode* node) {
  std::uint8_t seed[48];
  os_entropy_fill(seed, sizeof seed);
  if (!ctr_drbg_reseed(&node->drbg, seed)) fatal_error("random generator: reseed failed");
  cleanse(seed, sizeof seed);
  node->reseed_count++;
}

// ---- tree source hooks ----

int tree_source_init(SourceHandle* handle) {
  auto* node = new (std::nothrow) TreeNode{};
  if (node == nullptr) fatal_error("random generator: out of memory");
  // The root is created the first time any node is created, and every later node then seeds from
  // that same root.
  std::call_once(g_root_once, tree_drbg_root_init);
  std::uint8_t seed[48];
  {
    std::lock_guard<std::mutex> lock(root_lock());
    tree_node_get_seed(g_root, seed);
  }
  if (!ctr_drbg_instantiate(&node->drbg, seed, nullptr, 0)) {
    fatal_error("random generator: node instantiate failed");
  }
  cleanse(seed, sizeof seed);
  node->reseed_count = 1;
  node->is_root = 0;
  node->reseed_interval = kNodeReseedInterval;
  std::uint64_t gen = 0;
  // If no generation can be read, ube_available stays 0 and ube_generation stays 0 from the zeroed
  // allocation.
  if (ube_current_generation(&gen)) {
    node->ube_generation = gen;
    node->ube_available = 1;
  }
  handle->instance = node;
  return 1;
}

int tree_source_get_seed(SourceHandle* handle, std::uint8_t out[48]) {
  if (handle == nullptr || handle->instance == nullptr || out == nullptr) {
    fatal_error("random generator: no tree node");
  }
  auto* node = static_cast<TreeNode*>(handle->instance);
  if (node->is_root) fatal_error("random generator: thread holds the root");
  // A thread node reseeds from the root under the root lock; its own state is the thread's.
  std::lock_guard<std::mutex> lock(root_lock());
  tree_node_get_seed(node, out);
  return 1;
}

int tree_source_get_extra_entropy(SourceHandle*, std::uint8_t out[48]) {
  // Ignores the handle and always reads 48 bytes from the OS, which ends the process on failure.
  os_entropy_fill(out, 48);
  return 1;
}

int tree_source_get_prediction_resistance(SourceHandle*, std::uint8_t out[32]) {
  // Up to 10 attempts, each writing 32 bytes through RDRAND; returns 0 if every attempt fails.
  for (int i = 0; i < kRdrandAttempts; ++i) {
    if (rdrand_fill(out, 32)) return 1;
  }
  return 0;
}

void tree_root_reseed_once() {
  static std::once_flag once;
  // Runs at most once per process, on the first zeroize; if the root does not exist yet, the once
  // flag is still used up and the root is not reseeded.
  std::call_once(once, [] {
    std::lock_guard<std::mutex> lock(root_lock());
    if (g_root == nullptr) return;
    if (!g_root->is_root) fatal_error("random generator: root is not marked root");
    tree_node_reseed_from_os(g_root);
  });
}

void tree_source_zeroize(SourceHandle* handle) {
  if (handle == nullptr) fatal_error("random generator: no source handle");
  tree_root_reseed_once();
  auto* node = static_cast<TreeNode*>(handle->instance);
  // A handle with no node still triggers the one-time root reseed above before returning.
  if (node == nullptr) return;
  if (node->is_root) fatal_error("random generator: thread holds the root");
  // The owning thread may be drawing a seed through this node right now (it does so under the
  // root lock), so reseed it under the same lock.
  std::lock_guard<std::mutex> lock(root_lock());
  tree_node_reseed_from_os(node);
}

void tree_source_free(SourceHandle* handle) {
  if (handle == nullptr) fatal_error("random generator: no source handle");
  auto* node = static_cast<TreeNode*>(handle->instance);
  if (node != nullptr) {
    cleanse(node, sizeof *node);
    delete node;
  }
  // The instance is set to null, so a second free finds nothing and only rewrites the null.
  handle->instance = nullptr;
}

EntropySource make_tree_source() {
  EntropySource s{};
  s.init = tree_source_init;
  s.zeroize = tree_source_zeroize;
  s.free = tree_source_free;
  s.get_seed = tree_source_get_seed;
  s.get_extra_entropy = tree_source_get_extra_entropy;
  // Prediction-resistance input is offered only when the CPU reports RDRAND.
  s.get_prediction_resistance = cpu_has_rdrand() ? tree_source_get_prediction_resistance : nullptr;
  s.id = 1;
  return s;
}

// When non-null, entropy_source_get returns this source instead of the tree source.
std::atomic<const EntropySource*> g_source_override{nullptr};

CRYPTO_TARGET("rdrnd") int rdrand_fill_hw(std::uint8_t* out, std::size_t len) {
  // Writes 8 bytes per step, so the caller must pass a multiple of 8; on failure, chunks already
  // written stay in out.
  for (std::size_t i = 0; i < len; i += 8) {
    unsigned long long v;
    if (!_rdrand64_step(&v)) return 0;
    // An all-zero or all-ones 64-bit value counts as a failure, just like the instruction's own
    // failure flag.
    if (v == 0 || v == ~0ULL) return 0;
    std::memcpy(out + i, &v, 8);
  }
  return 1;
}

int os_source_init(SourceHandle*) { return 1; }
void os_source_noop(SourceHandle*) {}
int os_fill48(SourceHandle*, std::uint8_t out[48]) {
  os_entropy_fill(out, 48);
  return 1;
}
int rdrand_fill48_retry(SourceHandle*, std::uint8_t out[48]) {
  for (int i = 0; i < kRdrandAttempts; ++i) {
    if (rdrand_fill(out, 48)) return 1;
  }
  return 0;
}

}  // namespace

const EntropySource* entropy_source_os() noexcept {
  static const EntropySource os = [] {
    EntropySource s{};
    s.init = os_source_init;
    s.zeroize = os_source_noop;
    s.free = os_source_noop;
    s.get_seed = os_fill48;
    // Extra entropy uses RDRAND with up to 10 retries when the CPU has it, otherwise another 48 OS
    // bytes.
    s.get_extra_entropy = cpu_has_rdrand() ? rdrand_fill48_retry : os_fill48;
    s.get_prediction_resistance = nullptr;
    s.id = 2;
    return s;
  }();
  return &os;
}

const EntropySource* entropy_source_get() noexcept {
  if (const EntropySource* s = g_source_override.load()) return s;
  static const EntropySource tree = make_tree_source();
  return &tree;
}

void entropy_source_set_for_test(const EntropySource* source) noexcept {
  g_source_override.store(source);
}

void os_entropy_fail_for_test(bool fail) noexcept { g_os_fail.store(fail); }

void os_entropy_fill(std::uint8_t* out, std::size_t len) noexcept {
  // Never returns failure: the test switch and a failed system read both end the process.
  if (g_os_fail.load(std::memory_order_relaxed) || !platform::fill_system_random({out, len})) {
    fatal_error("random generator: system random generator failed");
  }
}

int rdrand_fill(std::uint8_t* out, std::size_t len) noexcept {
  // A length that is not a multiple of 8 ends the process; a length of 0 succeeds without running
  // RDRAND or checking the test switch.
  if (len % 8 != 0) fatal_error("random generator: RDRAND length not a multiple of 8");
  if (len == 0) return 1;
  if (g_rdrand_fail.load(std::memory_order_relaxed)) return 0;
  return rdrand_fill_hw(out, len);
}

void rdrand_fail_for_test(bool fail) noexcept { g_rdrand_fail.store(fail); }

int ube_current_generation(std::uint64_t* out) noexcept {
  if (out == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  UbeState& s = ube_state();
  if (s.failed) return 0;
  const std::uint64_t fork = fork_generation();
  {
    std::shared_lock<std::shared_mutex> lock(s.lock);
    // Fast path under the shared lock: when the fork generation has not moved, the cached counter
    // is returned.
    if (fork == s.cached_fork) {
      *out = s.counter;
      return 1;
    }
  }
  std::unique_lock<std::shared_mutex> lock(s.lock);
  // The fork generation is read again under the exclusive lock, so threads racing past the fast
  // path bump the counter once for each change (cached 3 and new 4 gives counter 0 to 1 once).
  const std::uint64_t again = fork_generation();
  if (again != s.cached_fork) {
    s.cached_fork = again;
    s.counter++;
  }
  *out = s.counter;
  return 1;
}

bool tree_root_stats_for_test(TreeNodeStats* out) noexcept {
  std::lock_guard<std::mutex> lock(root_lock());
  if (g_root == nullptr) return false;
  out->reseed_count = g_root->reseed_count;
  out->reseed_counter = g_root->drbg.reseed_counter;
  return true;
}

void tree_root_destroy() noexcept {
  std::lock_guard<std::mutex> lock(root_lock());
  if (g_root == nullptr) return;
  if (!g_root->is_root) fatal_error("random generator: root is not marked root");
  // The jitter collector is freed and the node wiped before deletion, and g_root is reset so later
  // stats and reseed calls find no root.
  jent_entropy_collector_free(g_root->jitter_collector);
  cleanse(g_root, sizeof *g_root);
  delete g_root;
  g_root = nullptr;
}

}  // namespace crypto
