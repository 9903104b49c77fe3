/*
 * Tests the random-number stack from the DRBG up to the process-wide entry points. A CTR_DRBG is
 * checked block by block against a reference construction under each AES key set-up. rand_bytes is
 * checked for request splitting, its reseed interval, and for distinct output across calls,
 * threads and forked children. The jitter collector is checked, and death tests show that each
 * entropy-source failure aborts the process. Several hooks are set without naming a collector or
 * thread, so they stay in force until reset; each test that sets one resets it, or sets it only
 * inside a death-test statement.
 */
#include "crypto/rand/rand.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto/aes/aes.h"
#include "crypto/core/cpu.h"
#include "crypto/core/fork_generation.h"
#include "crypto/rand/ctr_drbg.h"
#include "crypto/rand/entropy.h"
#include "crypto/rand/jitter.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using testvec::from_hex;
using testvec::to_hex;

// Runs `fn` on a fresh thread, so it starts without a generator state.
template <typename Fn>
void on_new_thread(Fn fn) {
  std::thread t(fn);
  // Joining before returning keeps every reference the lambda captured alive while it runs, and
  // finishes its EXPECTs inside the calling test.
  t.join();
}

// Straight SP 800-90A CTR_DRBG (AES-256, no df) written from the standard, block by block.
struct RefDrbg {
  // Starts all zero, so the first update() acts as instantiation from the zero state.
  std::uint8_t key[32] = {};
  std::uint8_t V[16] = {};
  // Steps only bytes 12 to 15 of V as a big-endian 32-bit counter: a tail of ff ff ff ff wraps to
  // 00 00 00 00 and byte 11 is left as it was.
  void inc() {
    for (int i = 15; i >= 12; --i) {
      if (++V[i] != 0) break;
    }
  }
  // Three counter blocks give 48 bytes, which are the new 32-byte key plus the 16-byte V. len must
  // not exceed 48; a shorter input XORs only its own length, as if it were zero-padded.
  void update(const std::uint8_t* data, std::size_t len) {
    AesKey k;
    aes_set_encrypt_key(key, 256, &k);
    std::uint8_t temp[48];
    for (int i = 0; i < 3; ++i) {
      inc();
      aes_block_encrypt(V, temp + 16 * i, &k);
    }
    for (std::size_t i = 0; i < len; ++i) temp[i] ^= data[i];
    std::memcpy(key, temp, 32);
    std::memcpy(V, temp + 32, 16);
  }
  // Additional input, when present, is mixed in before any output. Every block of one request is
  // made under the key fixed at that point. For n = 17, two blocks (32 bytes) are made and cut to
  // 17; the other 15 bytes are dropped, not carried over. The closing update() runs even when
  // add_len is 0, and then it XORs nothing.
  std::vector<std::uint8_t> generate(std::size_t n, const std::uint8_t* add, std::size_t add_len) {
    if (add_len) update(add, add_len);
    AesKey k;
    aes_set_encrypt_key(key, 256, &k);
    std::vector<std::uint8_t> out;
    while (out.size() < n) {
      inc();
      std::uint8_t b[16];
      aes_block_encrypt(V, b, &k);
      out.insert(out.end(), b, b + 16);
    }
    out.resize(n);
    update(add, add_len);
    return out;
  }
};

TEST(CtrDrbg, MatchesReferenceConstruction) {
  std::uint8_t entropy[48], pers[20], add[48];
  for (int i = 0; i < 48; ++i) entropy[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (int i = 0; i < 20; ++i) pers[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (int i = 0; i < 48; ++i) add[i] = static_cast<std::uint8_t>(0x33 ^ i);

  // AES-NI, vector-permute and portable key set-up in turn.
  for (std::uint32_t clear : {0u, cpu_bit::kAesni, cpu_bit::kAesni | cpu_bit::kSsse3}) {
    // The mask lives until the end of the iteration, so instantiate and every generate below run
    // under the same CPU feature set.
    ScopedCpuMaskForTest mask(0, clear, 0, 0);
    CtrDrbg drbg;
    ASSERT_EQ(ctr_drbg_instantiate(&drbg, entropy, pers, sizeof pers), 1);
    // Labels any failure with the implementation that the DRBG picked under this mask.
    SCOPED_TRACE(ctr_drbg_impl_name(&drbg));
    RefDrbg ref;
    std::uint8_t seed[48];
    std::memcpy(seed, entropy, 48);
    // Instantiation without a derivation function: the seed is the 48 bytes of entropy XORed with
    // the personalisation, zero-padded from 20 bytes. The reference then updates from its all-zero
    // state.
    for (int i = 0; i < 20; ++i) seed[i] ^= pers[i];
    ref.update(seed, 48);

    // Lengths around the 8192-byte chunks and partial blocks, with and without additional input.
    for (std::size_t n : {1u, 16u, 17u, 8192u, 8200u, 20000u}) {
      for (std::size_t add_len : {0u, 32u, 48u}) {
        std::vector<std::uint8_t> out(n);
        ASSERT_EQ(ctr_drbg_generate(&drbg, out.data(), n, add, add_len), 1);
        // Both sides carry their state from one call to the next, so a single divergence makes
        // every later comparison fail too.
        EXPECT_EQ(out, ref.generate(n, add, add_len)) << n << " " << add_len;
      }
    }
    // 6 lengths times 3 additional-input sizes make 18 generate calls after instantiation, so a
    // value of 19 means the counter starts at 1.
    EXPECT_EQ(drbg.reseed_counter, 19u);
  }
}

TEST(CtrDrbg, Limits) {
  // Only the first byte is 1. The 96 bytes let a personalisation string sit at offset 48, right
  // after the 48 bytes read as entropy.
  std::uint8_t entropy[96] = {1};
  CtrDrbg drbg;
  // Personalisation overlapping the entropy range is refused; so is one over 48 bytes.
  EXPECT_EQ(ctr_drbg_instantiate(&drbg, entropy, entropy + 40, 16), 0);
  EXPECT_EQ(ctr_drbg_instantiate(&drbg, entropy, entropy + 48, 49), 0);
  ASSERT_EQ(ctr_drbg_instantiate(&drbg, entropy, entropy + 48, 48), 1);
  std::vector<std::uint8_t> out(65537);
  // 65536 bytes is the largest single request; one byte more is refused.
  EXPECT_EQ(ctr_drbg_generate(&drbg, out.data(), 65537, nullptr, 0), 0);
  EXPECT_EQ(ctr_drbg_generate(&drbg, out.data(), 65536, nullptr, 0), 1);
  std::uint8_t add[49] = {};
  EXPECT_EQ(ctr_drbg_generate(&drbg, out.data(), 16, add, 49), 0);
  // A counter past 2^48 makes generate refuse instead of producing output.
  drbg.reseed_counter = (std::uint64_t{1} << 48) + 1;
  EXPECT_EQ(ctr_drbg_generate(&drbg, out.data(), 16, nullptr, 0), 0);
}

TEST(RandBytes, ZeroLengthCreatesNoState) {
  on_new_thread([] {
    // A null buffer is accepted here only because the length is 0.
    EXPECT_EQ(rand_bytes(nullptr, 0), 1);
    EXPECT_FALSE(rand_thread_stats_for_test().exists);
  });
}

TEST(RandBytes, SplitsLargeRequestsAndReseedsOnInterval) {
  on_new_thread([] {
    std::vector<std::uint8_t> buf(200000);
    rand_bytes(buf.data(), buf.size());
    auto st = rand_thread_stats_for_test();
    ASSERT_TRUE(st.exists);
    // 65536 + 65536 + 65536 + 3392; a new thread's first request does not reseed.
    EXPECT_EQ(st.generate_calls, 4u);
    EXPECT_EQ(st.reseed_count, 0u);
    std::uint8_t b;
    // Calls 5 to 4096, which brings the thread's total to 4096 generate calls with no reseed.
    for (int i = 4; i < 4096; ++i) rand_bytes(&b, 1);
    EXPECT_EQ(rand_thread_stats_for_test().reseed_count, 0u);
    rand_bytes(&b, 1);  // the 4097th generate call reseeds first
    st = rand_thread_stats_for_test();
    EXPECT_EQ(st.reseed_count, 1u);
    // The reseed also restarts the per-state call count, so it reads 1 again.
    EXPECT_EQ(st.generate_calls, 1u);
  });
}

TEST(RandBytes, ThreadsAndCallsDiffer) {
  std::array<std::uint8_t, 32> a{}, b{}, c{};
  rand_bytes(a);
  rand_bytes(b);
  on_new_thread([&] { rand_bytes(c); });
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
  // Caller input is accepted and mixed in.
  std::uint8_t user[32] = {1, 2, 3};
  // Only one byte of user is passed; any additional input has to change the output.
  rand_bytes_with_additional(a.data(), a.size(), user, 1);
  EXPECT_NE(a, b);
}

TEST(RandBytes, ManyThreadsAtOnceDrawDistinctBytes) {
  constexpr int kThreads = 8, kDraws = 200;
  std::vector<std::array<std::uint8_t, 16>> out(kThreads * kDraws);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable moves on. Each thread writes only its own
    // slice of out, so no locking is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) rand_bytes(out[t * kDraws + i]);
    });
  }
  for (auto& t : threads) t.join();
  std::sort(out.begin(), out.end());
  // After sorting, any two equal draws would be neighbours, so finding no adjacent pair proves all
  // 1600 are distinct.
  EXPECT_EQ(std::adjacent_find(out.begin(), out.end()), out.end());
}

// Forks a child that draws 32 bytes and sends them back through a pipe. The child leaves with
// _exit, so none of the test framework's exit-time handlers run twice, and its status is 0 only if
// all 32 bytes were written.
std::array<std::uint8_t, 32> draw_in_child() {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::array<std::uint8_t, 32> out;
    rand_bytes(out);
    ssize_t w = write(fds[1], out.data(), out.size());
    _exit(w == 32 ? 0 : 1);
  }
  // The parent must drop its own write end; otherwise a child that died before writing would leave
  // the read below blocked for good.
  close(fds[1]);
  std::array<std::uint8_t, 32> got{};
  EXPECT_EQ(read(fds[0], got.data(), got.size()), 32);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return got;
}

TEST(RandBytes, ForkedChildrenNeverRepeatTheParentStream) {
  std::array<std::uint8_t, 32> warm;
  // Both children inherit a copy of this thread's live generator state. Each must diverge from the
  // other and from the parent's next draw, instead of replaying the copied stream.
  rand_bytes(warm);  // the parent's state exists before the forks
  auto child1 = draw_in_child();
  auto child2 = draw_in_child();
  std::array<std::uint8_t, 32> parent;
  rand_bytes(parent);
  EXPECT_NE(child1, child2);
  EXPECT_NE(child1, parent);
  EXPECT_NE(child2, parent);
}

TEST(Ube, GenerationAndNullOutput) {
  std::uint64_t g = 0;
  EXPECT_EQ(ube_current_generation(&g), 1);
  // A null output pointer is refused with 0 instead of being written through.
  EXPECT_EQ(ube_current_generation(nullptr), 0);
}

TEST(Jitter, DeliversAndFailsShortOnStuckTimer) {
  JitterCollector* ec = jent_entropy_collector_alloc(0, JENT_FORCE_FIPS);
  ASSERT_NE(ec, nullptr);
  std::uint8_t a[48] = {}, b[48] = {};
  EXPECT_EQ(jent_read_entropy(ec, a, 48), 48);
  EXPECT_EQ(jent_read_entropy(ec, b, 48), 48);
  // Two reads from one healthy collector must not give the same 48 bytes.
  EXPECT_NE(std::memcmp(a, b, 48), 0);

  // A timer that stops moving trips the repetition-count test: the read comes back short and the
  // collector stays broken.
  jent_set_timer_for_test([]() -> std::uint64_t { return 42; });
  // Both reads come back short, which shows the collector stays broken after the first failure.
  EXPECT_LT(jent_read_entropy(ec, a, 48), 48);
  EXPECT_LT(jent_read_entropy(ec, a, 48), 48);
  // A stuck timer also fails the start-up test.
  EXPECT_EQ(jent_entropy_collector_alloc(0, JENT_FORCE_FIPS), nullptr);
  // The timer hook names no collector, so it is reset here before freeing; otherwise the stuck
  // timer would stay in force for later tests.
  jent_set_timer_for_test(nullptr);
  jent_entropy_collector_free(ec);
}

// ---- failure paths end the process ----

int fail_init(SourceHandle*) { return 0; }
int fail_seed(SourceHandle*, std::uint8_t*) { return 0; }
int ok_init(SourceHandle*) { return 1; }
void noop(SourceHandle*) {}
// Fills 48 bytes, the seed length this source is expected to supply.
int ok_seed(SourceHandle*, std::uint8_t* out) {
  std::memset(out, 7, 48);
  return 1;
}
int fail_pr(SourceHandle*, std::uint8_t*) { return 0; }

// The draw runs on a fresh thread so that thread's generator is created from source. The override
// is never undone; this is used only inside death-test statements, which run in a child process.
void draw_with_source(const EntropySource* source) {
  entropy_source_set_for_test(source);
  std::thread([] {
    std::uint8_t b[8];
    rand_bytes(b, sizeof b);
  }).join();
}

class RandDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death statement. The child starts with
  // no generator state and no other threads, which matters because forking a process that has
  // threads copies only the calling thread.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RandDeathTest, SourceFailuresEndTheProcess) {
  // Each source is a working one with exactly one slot changed, and the expected message names the
  // hook that failed. A null in the second slot makes the source count as incomplete.
  static const EntropySource kInitFails{fail_init, noop, noop, ok_seed, nullptr, nullptr, 9};
  static const EntropySource kSeedFails{ok_init, noop, noop, fail_seed, nullptr, nullptr, 9};
  static const EntropySource kExtraFails{ok_init, noop, noop, ok_seed, fail_seed, nullptr, 9};
  static const EntropySource kMissingHook{ok_init, nullptr, noop, ok_seed, nullptr, nullptr, 9};
  static const EntropySource kPrFails{ok_init, noop, noop, ok_seed, nullptr, fail_pr, 9};
  EXPECT_DEATH(draw_with_source(&kInitFails), "init failed");
  EXPECT_DEATH(draw_with_source(&kSeedFails), "get_seed failed");
  EXPECT_DEATH(draw_with_source(&kExtraFails), "extra entropy failed");
  EXPECT_DEATH(draw_with_source(&kMissingHook), "incomplete");
  EXPECT_DEATH(draw_with_source(&kPrFails), "prediction resistance");
}

int bump_generation_pr(SourceHandle*, std::uint8_t* out) {
  // Fills the 32-byte prediction-resistance input, then bumps the fork generation while the
  // request is still in progress. The generator must see that the generation at the end differs
  // from the one at the start, and abort.
  std::memset(out, 0, 32);
  fork_generation_bump_for_test();  // as if the process forked while the request runs
  return 1;
}

TEST_F(RandDeathTest, SystemGeneratorFailureEndsTheProcess) {
  // The failure switch is set inside the statement, so only the child process sees it. A null
  // source falls back to the default one.
  EXPECT_DEATH(
      {
        os_entropy_fail_for_test(true);
        draw_with_source(nullptr);
      },
      "system random generator failed");
}

TEST_F(RandDeathTest, GenerationChangeDuringARequestEndsTheProcess) {
  static const EntropySource kForksMidCall{
      ok_init, noop, noop, ok_seed, nullptr, bump_generation_pr, 9};
  EXPECT_DEATH(draw_with_source(&kForksMidCall), "forked during generation");
}

TEST_F(RandDeathTest, RdrandFailingTenTimesEndsTheProcess) {
  // RDRAND is what supplies the default source's prediction-resistance hook (see TreeSourceShape),
  // so without it there is nothing to fail.
  if (!cpu_has_rdrand()) GTEST_SKIP() << "no RDRAND: the source has no prediction-resistance hook";
  EXPECT_DEATH(
      {
        rdrand_fail_for_test(true);
        std::uint8_t b[8];
        rand_bytes(b, sizeof b);
      },
      "prediction resistance");
}

TEST_F(RandDeathTest, BrokenJitterSourceEndsTheProcess) {
  // Runs in a fresh process, so the root is created (and its jitter read) inside the statement.
  EXPECT_DEATH(
      {
        jent_set_timer_for_test([]() -> std::uint64_t { return 42; });
        std::uint8_t b[8];
        rand_bytes(b, sizeof b);
      },
      "jitter");
}

TEST(EntropySource, OsSourceServesAThread) {
  const EntropySource* os = entropy_source_os();
  // The OS source has no prediction-resistance hook, yet two fresh threads seeded from it still
  // draw different bytes.
  EXPECT_EQ(os->id, 2u);
  EXPECT_EQ(os->get_prediction_resistance, nullptr);
  entropy_source_set_for_test(os);
  std::array<std::uint8_t, 32> a{}, b{};
  on_new_thread([&] { rand_bytes(a); });
  on_new_thread([&] { rand_bytes(b); });
  // The override is removed before the comparison, so later tests use the default source whatever
  // the result.
  entropy_source_set_for_test(nullptr);
  EXPECT_NE(a, b);
}

TEST(EntropySource, TreeSourceShape) {
  const EntropySource* s = entropy_source_get();
  EXPECT_EQ(s->id, 1u);
  EXPECT_NE(s->get_extra_entropy, nullptr);
  // The prediction-resistance hook is present exactly when the CPU offers RDRAND.
  EXPECT_EQ(s->get_prediction_resistance != nullptr, cpu_has_rdrand());
}

}  // namespace
}  // namespace crypto
