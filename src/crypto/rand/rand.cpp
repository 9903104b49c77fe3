/*
 * Gives each thread its own CTR-DRBG, created on the thread's first request and linked into a
 * process-wide list. Each request checks the fork generation, builds optional additional input
 * from the source and the caller, and generates in pieces under the state's shared lock. It
 * reseeds after 4096 generate calls or after a fork. At exit, one handler locks and wipes every
 * listed state for good, and each thread's slot destructor unlinks and frees its own state. Every
 * failure calls fatal_error instead of returning.
 */
#include "crypto/rand/rand.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"
#include "crypto/rand/ctr_drbg.h"
#include "crypto/rand/entropy.h"

namespace crypto {

namespace {

// The test is generate_calls + 1 > 4096, so at most 4096 pieces are generated between reseeds and
// the next piece reseeds first.
constexpr std::uint64_t kReseedInterval = 4096;

struct ThreadDrbgState {
  CtrDrbg drbg;
  std::uint64_t generate_calls;
  std::uint64_t reseed_count;
  std::uint64_t ube_generation;
  SourceHandle* source;
  ThreadDrbgState* next;
  ThreadDrbgState* prev;
  // Requests hold it shared. Only exit clean-up, or a state created during exit, takes it
  // exclusively and never releases it.
  std::shared_mutex lock;
};

// Process-wide list of thread states. Never destroyed: exit handlers and late threads use it.
struct StateList {
  std::mutex lock;
  ThreadDrbgState* head = nullptr;
  bool exiting = false;
};
StateList& state_list() {
  // Allocated and never deleted, so it outlives static destruction and stays valid for thread
  // exits and exit handlers.
  static auto* l = new StateList;
  return *l;
}

void rand_thread_state_free(ThreadDrbgState* state) {
  StateList& list = state_list();
  {
    std::lock_guard<std::mutex> lock(list.lock);
    // After the exit clean-up every state is locked and wiped; leave it alone.
    if (list.exiting) return;
    if (state->prev) state->prev->next = state->next;
    if (state->next) state->next->prev = state->prev;
    if (list.head == state) list.head = state->next;
  }
  // The source and the DRBG are freed after the list lock is dropped, once no other code can reach
  // the state.
  if (state->source != nullptr) {
    state->source->method->free(state->source);
    cleanse(state->source, sizeof *state->source);
    delete state->source;
  }
  ctr_drbg_clear(&state->drbg);
  delete state;
}

// The thread's slot: its destructor runs at thread exit.
struct ThreadSlot {
  ThreadDrbgState* state = nullptr;
  ~ThreadSlot() {
    if (state != nullptr) rand_thread_state_free(state);
  }
};
thread_local ThreadSlot t_slot;

void rand_thread_states_clear() {
  StateList& list = state_list();
  std::lock_guard<std::mutex> lock(list.lock);
  if (list.exiting) return;
  // Set before wiping, so the handler runs once, and later thread exits and new states no longer
  // touch the list.
  list.exiting = true;
  for (ThreadDrbgState* s = list.head; s != nullptr; s = s->next) {
    // lock() waits for in-flight requests on this state to finish before the DRBG is wiped.
    s->lock.lock();  // held for good: late callers wait until the process ends
    ctr_drbg_clear(&s->drbg);
  }
  for (ThreadDrbgState* s = list.head; s != nullptr; s = s->next) {
    if (s->source != nullptr) s->source->method->zeroize(s->source);
  }
}

// Registered first so that it runs last: the root goes first, then the thread states.
__attribute__((constructor(103))) void register_exit_handlers() {
  // atexit handlers run in reverse order, so tree_root_destroy runs before this one.
  std::atexit(rand_thread_states_clear);
  std::atexit([] { tree_root_destroy(); });
}

ThreadDrbgState* create_thread_state() {
  auto* state = new (std::nothrow) ThreadDrbgState{};
  if (state == nullptr) fatal_error("random generator: out of memory");
  t_slot.state = state;

  auto* handle = new (std::nothrow) SourceHandle{};
  if (handle == nullptr) fatal_error("random generator: out of memory");
  const EntropySource* method = entropy_source_get();
  // The four required hooks are checked here; get_extra_entropy and get_prediction_resistance may
  // be null and are tested at each use.
  if (method == nullptr || method->init == nullptr || method->zeroize == nullptr ||
      method->free == nullptr || method->get_seed == nullptr) {
    delete handle;
    fatal_error("random generator: entropy source incomplete");
  }
  handle->method = method;
  if (method->init(handle) != 1) {
    delete handle;
    fatal_error("random generator: entropy source init failed");
  }
  state->source = handle;

  std::uint8_t seed[48], personalisation[48];
  // Stays 0 when the source has no extra-entropy hook, so the uninitialised personalisation buffer
  // is never read.
  std::size_t personalisation_len = 0;
  if (method->get_seed(handle, seed) != 1) fatal_error("random generator: get_seed failed");
  if (method->get_extra_entropy != nullptr) {
    if (method->get_extra_entropy(handle, personalisation) != 1) {
      fatal_error("random generator: extra entropy failed");
    }
    personalisation_len = sizeof personalisation;
  }
  if (!ctr_drbg_instantiate(&state->drbg, seed, personalisation, personalisation_len)) {
    fatal_error("random generator: instantiate failed");
  }
  std::uint64_t gen = 0;
  // If the generation cannot be read, 0 is stored, and every later request forces a reseed because
  // the read fails again.
  state->ube_generation = ube_current_generation(&gen) ? gen : 0;
  cleanse(seed, sizeof seed);
  cleanse(personalisation, sizeof personalisation);

  StateList& list = state_list();
  std::lock_guard<std::mutex> lock(list.lock);
  if (list.exiting) {
    // The state stays off the list, so this thread's next lock_shared blocks until the process
    // ends.
    state->lock.lock();  // the process is ending; the next step blocks until it has
  } else {
    state->next = list.head;
    if (list.head) list.head->prev = state;
    list.head = state;
  }
  return state;
}

// Gathers 48 bytes of fresh seed material (seed XOR extra entropy); no lock held.
void gather_reseed_material(ThreadDrbgState* state, std::uint8_t material[48]) {
  const EntropySource* method = state->source->method;
  std::uint8_t seed[48], extra[48] = {};
  if (method->get_seed(state->source, seed) != 1) fatal_error("random generator: reseed failed");
  if (method->get_extra_entropy != nullptr &&
      method->get_extra_entropy(state->source, extra) != 1) {
    fatal_error("random generator: extra entropy failed");
  }
  for (int i = 0; i < 48; ++i) material[i] = seed[i] ^ extra[i];
  cleanse(seed, sizeof seed);
  cleanse(extra, sizeof extra);
}

}  // namespace

void rand_bytes_with_additional(std::uint8_t* out, std::size_t len,
                                const std::uint8_t user_input[32], int use_user_input) noexcept {
  // Returns before any state is created, so a zero-length call never seeds anything.
  if (len == 0) return;
  ThreadDrbgState* state = t_slot.state;
  bool just_created = false;
  if (state == nullptr) {
    state = create_thread_state();
    just_created = true;
  }

  std::uint64_t gen = 0;
  bool force_reseed;
  // A changed generation means a fork, e.g. stored 5, now 6. The child then reseeds, so it does
  // not repeat the parent's output.
  if (ube_current_generation(&gen)) {
    force_reseed = gen != state->ube_generation;
    state->ube_generation = gen;
  } else {
    force_reseed = true;
  }
  // A new state was seeded just now, so it is not reseeded again.
  if (just_created) force_reseed = false;

  std::uint8_t pr[32] = {};
  std::size_t pr_len = 0;
  const EntropySource* method = state->source->method;
  if (method->get_prediction_resistance != nullptr) {
    if (method->get_prediction_resistance(state->source, pr) != 1) {
      fatal_error("random generator: prediction resistance source failed");
    }
    pr_len = sizeof pr;
  }
  // The caller's bytes are XORed into the source's bytes. With no hook, they are used alone.
  // Either way the full 32 bytes are passed.
  if (use_user_input == 1) {
    for (int i = 0; i < 32; ++i) pr[i] ^= user_input[i];
    pr_len = sizeof pr;
  }

  state->lock.lock_shared();
  bool first = true;
  // For example, len = 2 * CTR_DRBG_MAX_GENERATE_LENGTH + 10 makes three generate calls. Only the
  // first gets the additional input.
  while (len > 0) {
    const std::size_t piece =
        len < CTR_DRBG_MAX_GENERATE_LENGTH ? len : CTR_DRBG_MAX_GENERATE_LENGTH;
    if (force_reseed || state->generate_calls + 1 > kReseedInterval) {
      // Seeding may block on the root; do it without the state's lock.
      std::uint8_t material[48];
      state->lock.unlock_shared();
      gather_reseed_material(state, material);
      // If exit clean-up took the lock in the meantime, this call blocks for good.
      state->lock.lock_shared();
      if (!ctr_drbg_reseed(&state->drbg, material)) fatal_error("random generator: reseed failed");
      cleanse(material, sizeof material);
      state->reseed_count++;
      state->generate_calls = 0;
      force_reseed = false;
    }
    if (!ctr_drbg_generate(&state->drbg, out, piece, first ? pr : nullptr, first ? pr_len : 0)) {
      fatal_error("random generator: generate failed");
    }
    state->generate_calls++;
    first = false;
    out += piece;
    len -= piece;
  }
  cleanse(pr, sizeof pr);
  std::uint64_t after = 0;
  // A fork during generation could leave the output shared with another process, so the process is
  // ended.
  if (ube_current_generation(&after) && after != state->ube_generation) {
    fatal_error("random generator: process forked during generation");
  }
  state->lock.unlock_shared();
}

int rand_bytes(std::uint8_t* out, std::size_t len) noexcept {
  static const std::uint8_t kZeros[32] = {};
  // use_user_input is 0, so kZeros is never read.
  rand_bytes_with_additional(out, len, kZeros, 0);
  return 1;
}

RandThreadStats rand_thread_stats_for_test() noexcept {
  ThreadDrbgState* s = t_slot.state;
  // A thread that has not yet drawn bytes gets all zeros, with exists false.
  if (s == nullptr) return {};
  return {true, s->generate_calls, s->reseed_count, s->drbg.reseed_counter};
}

}  // namespace crypto
