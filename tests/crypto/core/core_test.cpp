/*
 * Tests the core layer through its public calls. It covers CPU capability computation and override
 * parsing, constant-time helpers, memory and error-queue handling, ex-data, reference counts, fork
 * detection, byte order, the wiping allocator, object lookups, the reason-code catalogue, the
 * stack and the test-vector readers. The error-queue tests clear the process-wide queue before and
 * after their checks, so the results do not depend on earlier tests. Death and exit tests run the
 * fatal and environment paths in a child process, which leaves the parent's capability words
 * unchanged. The recording allocator appends to a global list, and the secure-buffer test clears
 * that list before using it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "crypto/bio/bio.h"
#include "crypto/bn/bn_error.h"
#include "crypto/cipher/cipher_error.h"
#include "crypto/core/byteorder.h"
#include "crypto/core/cpu.h"
#include "crypto/core/ct.h"
#include "crypto/core/err.h"
#include "crypto/core/ex_data.h"
#include "crypto/core/fork_generation.h"
#include "crypto/core/mem.h"
#include "crypto/core/obj.h"
#include "crypto/core/refcount.h"
#include "crypto/core/secure_buffer.h"
#include "crypto/core/stack.h"
#include "crypto/dh/dh.h"
#include "crypto/dsa/dsa.h"
#include "crypto/evp/evp.h"
#include "crypto/hkdf/hkdf.h"
#include "crypto/pqkey/pq_key.h"
#include "crypto/rsa/rsa.h"
#include "crypto/testvec/text_vectors.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

// Gives the capability computation every bit set in the leaf-1 and leaf-7 registers, so any bit
// missing from the result was removed by a rule and not by the input. max_leaf 0xD lets leaf 7 be
// read.
CpuidInputs full_featured(bool intel) {
  CpuidInputs in{};
  in.max_leaf = 0xD;
  in.intel = intel;
  in.amd = !intel;
  in.leaf1_eax = intel ? 0x000906EA : 0x00A00F11;  // AMD family 0x19
  in.leaf1_edx = 0xFFFFFFFF;
  in.leaf1_ecx = 0xFFFFFFFF;
  in.leaf7_ebx = 0xFFFFFFFF;
  in.leaf7_ecx = 0xFFFFFFFF;
  in.xcr0 = 0xE7;
  return in;
}

TEST(CpuCapabilities, Corrections) {
  std::uint32_t w[4];
  // cpu_capability_compute fills four 32-bit words from the given inputs alone, so each correction
  // rule can be driven directly.
  cpu_capability_compute(full_featured(true), w);
  EXPECT_TRUE(w[0] & cpu_bit::kIntel);
  // These two bits come out cleared even though every input bit is set.
  EXPECT_FALSE(w[0] & (1u << 20));
  EXPECT_FALSE(w[1] & (1u << 11));
  EXPECT_TRUE(w[1] & cpu_bit::kRdrand);
  EXPECT_TRUE(w[2] & cpu_bit::kAvx512f);

  // AMD family 0x17 loses RDRAND, family 0x19 keeps it; the Intel marker is never set.
  auto amd = full_featured(false);
  cpu_capability_compute(amd, w);
  EXPECT_TRUE(w[1] & cpu_bit::kRdrand);
  EXPECT_FALSE(w[0] & cpu_bit::kIntel);
  amd.leaf1_eax = 0x00800F12;  // base 0xF + extended 0x08 = 0x17
  cpu_capability_compute(amd, w);
  EXPECT_FALSE(w[1] & cpu_bit::kRdrand);

  // OSXSAVE clear: no AVX, FMA, AVX2 or AVX-512F whatever CPUID says.
  auto no_os = full_featured(true);
  // Only OSXSAVE changes, so the loss of the AVX-family bits below comes from it alone.
  no_os.leaf1_ecx &= ~cpu_bit::kOsxsave;
  cpu_capability_compute(no_os, w);
  EXPECT_FALSE(w[1] & (cpu_bit::kAvx | (1u << 12)));
  EXPECT_FALSE(w[2] & (cpu_bit::kAvx2 | cpu_bit::kAvx512f));

  // The OS saves YMM but not ZMM state: AVX-512F alone goes.
  auto no_zmm = full_featured(true);
  // xcr0 is narrowed from 0xE7 to 0x7.
  no_zmm.xcr0 = 0x7;
  cpu_capability_compute(no_zmm, w);
  EXPECT_TRUE(w[2] & cpu_bit::kAvx2);
  EXPECT_FALSE(w[2] & cpu_bit::kAvx512f);
  // AVX-512BW survives, so this rule clears only the F bit.
  EXPECT_TRUE(w[2] & cpu_bit::kAvx512bw);

  // The two Intel signatures lose XSAVE and with it ADX.
  auto sig = full_featured(true);
  sig.leaf1_eax = 0x00050670;
  cpu_capability_compute(sig, w);
  EXPECT_FALSE(w[1] & cpu_bit::kXsave);
  EXPECT_FALSE(w[2] & cpu_bit::kAdx);

  // Below leaf 7 words 2 and 3 are empty.
  auto old = full_featured(true);
  // With max_leaf 5, leaf 7 is not read, so its registers are ignored even though full_featured
  // filled them.
  old.max_leaf = 5;
  cpu_capability_compute(old, w);
  EXPECT_EQ(w[2], 0u);
  EXPECT_EQ(w[3], 0u);
}

// The override text is one 64-bit value for words 0 and 1, optionally followed by ':' and a value
// for words 2 and 3; the low half goes to the lower word. A leading ~ clears the given bits, |
// sets them, and a bare number replaces both words.
TEST(CpuCapabilities, OverrideText) {
  struct Case {
    const char* text;
    std::uint32_t expect[4];
  };
  const std::uint32_t base[4] = {0x178BFBFF, 0x7EFA320B, 0x219C91A9, 0x00400004};
  // Worked cases: "~0x200000000000000" has only bit 57 set, which is bit 25 of the high half and
  // so clears bit 25 of word 1. "0x0000020000000001" sets word 0 to 1 and word 1 to 0x200. "abc"
  // parses as nothing. "1" is read as decimal, giving word 0 = 1 and word 1 = 0.
  const Case cases[] = {
      {"~0x200000000000000", {base[0], base[1] & ~(1u << 25), base[2], base[3]}},
      {":~0x20", {base[0], base[1], base[2] & ~0x20u, base[3]}},
      {"~0:~0x20", {base[0], base[1], base[2] & ~0x20u, base[3]}},
      {"abc", {base[0], base[1], base[2], base[3]}},
      {"|0x40000000", {base[0] | 0x40000000, base[1], base[2], base[3]}},
      {"0x0000020000000001", {0x1, 0x200, base[2], base[3]}},
      {"~0xffffffffffffffff:~0xffffffffffffffff", {0, 0, 0, 0}},
      {"1", {1, 0, base[2], base[3]}},
      // Only a lower-case 0x starts hexadecimal: 0X10 reads as the decimal 0.
      {"~0X10", {base[0], base[1], base[2], base[3]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint32_t w[4];
    std::memcpy(w, base, sizeof w);
    // Parses the text directly into the given words, without reading the environment.
    cpu_capability_override_parse(w, c.text);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(w[i], c.expect[i]) << "word " << i;
  }
  // Both words of a pair zero: any request is accepted unchecked.
  std::uint32_t pair[2] = {0, 0};
  // The low half of 0xffff lands in pair[0], which becomes 0xFFFF.
  caps_override_apply(pair, "0xffff");
  EXPECT_EQ(pair[0], 0xFFFFu);
}

// A request for bits that were not found ends the process with a message giving both the found and
// the requested pair in upper-case hex. The second case shows that a request after ':' is checked
// against words 2 and 3.
TEST(CpuCapabilitiesDeathTest, RequestingMissingCapabilityEndsProcess) {
  std::uint32_t w[4] = {0x1, 0x2, 0x3, 0x4};
  EXPECT_DEATH(cpu_capability_override_parse(w, "0xffffffffffffffff"),
               "Fatal Error: HW capability found: 0x01 0x02, but HW capability requested: "
               "0xFFFFFFFF 0xFFFFFFFF.");
  EXPECT_DEATH(cpu_capability_override_parse(w, ":|0x10"), "HW capability found: 0x03 0x04");
}

// Each statement runs in a child process, so the setenv and the re-initialised capabilities never
// reach the parent.
TEST(CpuCapabilitiesDeathTest, EnvironmentOverrideIsApplied) {
  EXPECT_DEATH(
      {
        setenv("KARVEL_ia32cap", "0xffffffffffffffff:0xffffffffffffffff", 1);
        cpu_capability_init();
      },
      "Fatal Error: HW capability found");
  // The child checks that word 2 equals the raw detection minus 0x20 and that word 1 is untouched.
  // It reports the result through _Exit, which skips gtest teardown; code 0 means both checks
  // hold.
  EXPECT_EXIT(
      {
        setenv("KARVEL_ia32cap", ":~0x20", 1);
        cpu_capability_init();
        std::uint32_t w[4];
        cpu_capability_detect(w);
        std::_Exit(cpu_caps().words[2] == (w[2] & ~0x20u) && cpu_caps().words[1] == w[1] ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CpuCapabilities, ScopedMaskRestores) {
  const CpuCapabilities before = cpu_caps();
  EXPECT_EQ(before.initialised, 1);
  {
    // The arguments are the bits to clear in each word while the object lives: ~0u empties words 1
    // and 2, and 0 leaves words 0 and 3 alone.
    ScopedCpuMaskForTest mask(0, ~0u, ~0u, 0);
    EXPECT_EQ(cpu_caps().words[1], 0u);
    EXPECT_EQ(cpu_caps().words[2], 0u);
    // changed_anything reports whether the mask removed any set bit, which depends on what this
    // CPU has.
    EXPECT_EQ(mask.changed_anything(), before.words[1] != 0 || before.words[2] != 0);
  }
  // Leaving the scope restores all four words exactly.
  EXPECT_EQ(std::memcmp(cpu_caps().words, before.words, sizeof before.words), 0);
}

TEST(ConstantTime, MaskOperations) {
  using M = ct::Mask<std::uint32_t>;
  // The values sit at 0, on both sides of the sign bit and at the top of the range, where
  // comparisons built from subtraction or shifts tend to go wrong.
  const std::uint32_t values[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  for (auto a : values) {
    EXPECT_EQ(M::is_zero(a).as_bool(), a == 0);
    for (auto b : values) {
      EXPECT_EQ(M::is_equal(a, b).as_bool(), a == b) << a << " " << b;
      EXPECT_EQ(M::is_lt(a, b).as_bool(), a < b) << a << " " << b;
      EXPECT_EQ(M::is_lte(a, b).as_bool(), a <= b) << a << " " << b;
      // select(a, b) yields a when the mask is set, so is_lt(a, b).select(a, b) gives the minimum.
      EXPECT_EQ(M::is_lt(a, b).select(a, b), a < b ? a : b);
    }
  }
  const std::uint8_t x[] = {1, 2, 3}, y[] = {1, 2, 4};
  EXPECT_TRUE(ct::equal(x, x));
  EXPECT_FALSE(ct::equal(x, y));
  // Spans of different length compare unequal, even when the shorter one is a prefix of the
  // longer.
  EXPECT_FALSE(ct::equal(std::span(x, 2), std::span(x, 3)));
  std::uint8_t d[3] = {9, 9, 9};
  // A cleared mask copies nothing, while a set mask copies all three bytes.
  ct::conditional_copy(ct::Mask<std::uint8_t>::cleared(), d, x, 3);
  EXPECT_EQ(d[0], 9);
  ct::conditional_copy(ct::Mask<std::uint8_t>::set(), d, x, 3);
  EXPECT_EQ(std::memcmp(d, x, 3), 0);
}

TEST(Memory, CompareAndHex) {
  std::uint8_t a[70], b[70];
  for (int i = 0; i < 70; ++i) a[i] = b[i] = static_cast<std::uint8_t>(i);
  // mem_ct_compare returns 0 for equal ranges, including ranges of length 0.
  EXPECT_EQ(mem_ct_compare(a, b, 70), 0);
  EXPECT_EQ(mem_ct_compare(a, b, 0), 0);
  // Differences at positions 0, 31, 32, 63, 64 and 69 cover both sides of the 32- and 64-byte
  // boundaries plus the tail. The result is the differing bits (0x40), not a fixed nonzero value.
  for (int pos : {0, 31, 32, 63, 64, 69}) {
    b[pos] ^= 0x40;
    EXPECT_EQ(mem_ct_compare(a, b, 70), 0x40) << pos;
    b[pos] ^= 0x40;
  }

  std::size_t len = 0;
  // Mixed-case digits are accepted, and the caller releases the returned buffer with mem_free.
  std::uint8_t* bytes = hex_to_bytes("0a1B", &len);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(bytes[0], 0x0A);
  EXPECT_EQ(bytes[1], 0x1B);
  mem_free(bytes);
  // An odd length and a non-hex digit both return nullptr.
  EXPECT_EQ(hex_to_bytes("0a1", &len), nullptr);
  EXPECT_EQ(hex_to_bytes("0g", &len), nullptr);

  char buf[8] = "abc";
  // Returns the length the joined string would have had (3 + 7 = 10) but copies only 7 characters,
  // so the 8-byte buffer keeps its terminator.
  EXPECT_EQ(string_append_bounded(buf, "defghij", sizeof buf), 10u);
  EXPECT_STREQ(buf, "abcdefg");
}

TEST(Memory, AllocatorFailuresAndRealloc) {
  error_queue_clear();
  // 2^63 × 2 wraps size_t, so calloc fails with the overflow code rather than the
  // allocation-failure code.
  EXPECT_EQ(mem_calloc(std::size_t{1} << 63, 2), nullptr);
  EXPECT_EQ(error_peek_last(), err_pack(ERR_LIB_CRYPTO, ERR_OVERFLOW));
  // A single size near SIZE_MAX reports an allocation failure instead.
  EXPECT_EQ(mem_alloc(SIZE_MAX - 7), nullptr);
  EXPECT_EQ(error_peek_last(), err_pack(ERR_LIB_CRYPTO, ERR_ALLOC_FAILED));

  auto* p = static_cast<std::uint8_t*>(mem_alloc(16));
  // Blocks keep malloc's alignment: 16-byte aligned key schedules live in them.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
  for (int i = 0; i < 16; ++i) p[i] = static_cast<std::uint8_t>(i + 1);
  // Shrinking to 4 bytes returns a different block that keeps the first four bytes, so q[3] is 4.
  auto* q = static_cast<std::uint8_t*>(mem_realloc(p, 4));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  EXPECT_EQ(q[3], 4);
  mem_free(q);
  // mem_free accepts nullptr.
  mem_free(nullptr);
  // Clears the two errors pushed above, so later tests start with an empty queue.
  error_queue_clear();
}

TEST(ErrorQueue, RingKeepsNewestFifteen) {
  error_queue_clear();
  EXPECT_EQ(error_peek_first(), 0u);
  // Pushes sixteen errors (reasons 101 to 116) into a ring of fifteen. Reason 101 is dropped, so
  // the oldest one left is 102.
  for (int i = 1; i <= 16; ++i) CRYPTO_PUT_ERROR(ERR_LIB_DIGEST, 100 + i);
  EXPECT_EQ(error_peek_first(), err_pack(ERR_LIB_DIGEST, 102));
  EXPECT_EQ(error_peek_last(), err_pack(ERR_LIB_DIGEST, 116));
  // The attached text goes to the newest entry.
  error_set_data("detail");
  EXPECT_STREQ(error_peek_last_data(), "detail");
  errno = 13;
  // A system error with reason 0 takes errno as its reason, here 13.
  CRYPTO_PUT_ERROR(ERR_LIB_SYS, 0);
  EXPECT_EQ(error_peek_last(), err_pack(ERR_LIB_SYS, 13));
  error_queue_clear();
  EXPECT_EQ(error_peek_last(), 0u);
}

TEST(ErrorQueue, AttachedTexts) {
  error_queue_clear();
  // The queue is empty here, so this text has no entry to attach to and is discarded; it does not
  // prefix the later data.
  error_set_data("dropped");  // nothing to attach to
  CRYPTO_PUT_ERROR(ERR_LIB_EVP, 102);
  // The count covers all three pointers. nullptr is skipped and the rest are joined: "a" + "bc" =
  // "abc".
  error_add_data(3, "a", nullptr, "bc");
  EXPECT_STREQ(error_peek_last_data(), "abc");
  // Formatted text replaces the previous attachment instead of being appended to it.
  error_add_data_format("curve %d", 415);
  EXPECT_STREQ(error_peek_last_data(), "curve 415");
  error_queue_clear();
}

TEST(ExData, CallbacksRunOnFree) {
  // These are static so that the capture-free lambda, which converts to a function pointer, can
  // reach them.
  static ExDataClass cls;
  static int seen = 0;
  // argl 7 is handed back to the free callback, which adds it to seen for each non-null value.
  const int idx =
      ex_data_get_new_index(&cls, 7, nullptr, [](void*, void* ptr, ExData*, int, long argl, void*) {
        if (ptr != nullptr) seen += static_cast<int>(argl);
      });
  ASSERT_GE(idx, 0);
  ExData ad;
  ex_data_init(&ad);
  // Freeing an ExData that holds no values runs no callback.
  ex_data_free_all(&cls, nullptr, &ad);  // no values: nothing runs
  EXPECT_EQ(seen, 0);
  int value = 1;
  ASSERT_EQ(ex_data_set(&ad, idx, &value), 1);
  EXPECT_EQ(ex_data_get(&ad, idx), &value);
  ex_data_free_all(&cls, nullptr, &ad);
  EXPECT_EQ(seen, 7);
  // Freeing leaves the stack pointer null.
  EXPECT_EQ(ad.sk, nullptr);
}

TEST(RefCount, StaticAndUnderflow) {
  std::atomic<std::uint32_t> c{1};
  // dec_and_test returns true on the decrement that reaches 0.
  EXPECT_TRUE(refcount_dec_and_test(&c));
  EXPECT_EQ(c.load(), 0u);
  std::atomic<std::uint32_t> s{REFCOUNT_STATIC};
  refcount_inc(&s);
  // A static count is left unchanged by both increment and decrement.
  EXPECT_FALSE(refcount_dec_and_test(&s));
  EXPECT_EQ(s.load(), REFCOUNT_STATIC);
  std::atomic<std::uint32_t> almost{0xFFFFFFFE};
  // Incrementing 0xFFFFFFFE lands on REFCOUNT_STATIC, after which the count behaves as static.
  refcount_inc(&almost);
  EXPECT_EQ(almost.load(), REFCOUNT_STATIC);
  std::atomic<std::uint32_t> zero{0};
  // Decrementing from 0 ends the process with a "below zero" message.
  EXPECT_DEATH(refcount_dec_and_test(&zero), "below zero");
}

TEST(ForkGeneration, ChangesInChild) {
  const std::uint64_t parent = fork_generation();
  // The parent is expected to see a nonzero generation.
  EXPECT_NE(parent, 0u);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code and uses _exit, so gtest teardown and atexit handlers
  // do not run in it.
  if (pid == 0) _exit(fork_generation() != parent ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Forking leaves the parent's generation unchanged.
  EXPECT_EQ(fork_generation(), parent);
}

TEST(ByteOrder, LoadsAndStoresBothOrdersAtAnyAlignment) {
  const std::uint8_t bytes[9] = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const std::uint8_t* p = bytes + 1;  // deliberately misaligned
  // The big-endian load reads 01 02 03 04 as 0x01020304, and the little-endian load reads the same
  // bytes as 0x04030201.
  EXPECT_EQ(load_be32(p), 0x01020304u);
  EXPECT_EQ(load_le32(p), 0x04030201u);
  EXPECT_EQ(load_be64(p), 0x0102030405060708u);
  EXPECT_EQ(load_le64(p), 0x0807060504030201u);
  std::uint8_t out[9] = {};
  store_be32(out + 1, 0x01020304u);
  store_le32(out + 5, 0x08070605u);
  // The two 32-bit stores, one big-endian and one little-endian, rebuild the same 8 bytes as the
  // source.
  EXPECT_EQ(std::memcmp(out + 1, p, 8), 0);
  store_be64(out + 1, 0x0102030405060708u);
  EXPECT_EQ(std::memcmp(out + 1, p, 8), 0);
  store_le64(out + 1, 0x0807060504030201u);
  EXPECT_EQ(std::memcmp(out + 1, p, 8), 0);
}

// Records what every block holds at the moment it goes back, then frees it.
std::vector<std::vector<std::uint8_t>> g_returned_blocks;
// Copies each block's contents at deallocation time before freeing it, so the test can see what
// the wrapping allocator left in memory.
struct RecordingAllocator {
  using value_type = std::uint8_t;
  // rebind always yields this same type, since only byte allocations are requested.
  template <class U>
  struct rebind {
    using other = RecordingAllocator;  // only ever asked for bytes
  };
  std::uint8_t* allocate(std::size_t n) { return std::allocator<std::uint8_t>{}.allocate(n); }
  void deallocate(std::uint8_t* p, std::size_t n) noexcept {
    g_returned_blocks.emplace_back(p, p + n);
    std::allocator<std::uint8_t>{}.deallocate(p, n);
  }
};

TEST(SecureBuffer, BehavesAsVectorAndWipesEveryBlockItReturns) {
  SecureBuffer buf(32, 0xAA);
  // Growing keeps the first 32 bytes as 0xAA and fills the new bytes with 0x55.
  buf.resize(1000, 0x55);
  EXPECT_EQ(buf[0], 0xAA);
  EXPECT_EQ(buf[999], 0x55);

  g_returned_blocks.clear();
  {
    // SecureAllocator wraps RecordingAllocator, so every block it returns passes through the
    // deallocate above after the wrapper has handled it.
    std::vector<std::uint8_t, SecureAllocator<std::uint8_t, RecordingAllocator>> key(64, 0xC3);
    key.resize(4096, 0x3C);  // the 64-byte block goes back when the vector grows
    // The resize already allocated exactly 4096 bytes, so the test expects shrink_to_fit to return
    // no third block.
    key.shrink_to_fit();
  }  // and the 4096-byte block when it dies
  // Exactly two blocks come back: the 64-byte one released when the vector grew, and the 4096-byte
  // one released when it was destroyed.
  ASSERT_EQ(g_returned_blocks.size(), 2u);
  EXPECT_EQ(g_returned_blocks[0].size(), 64u);
  EXPECT_EQ(g_returned_blocks[1].size(), 4096u);
  for (const auto& block : g_returned_blocks) {
    // Every recorded byte must be zero, which shows each block was wiped before release.
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(ObjectTable, LookupsByOidAndName) {
  const std::uint8_t rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  EXPECT_EQ(oid_bytes_to_nid(rsa, sizeof rsa), NID_rsaEncryption);
  const std::uint8_t unknown[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x7F};
  // Changing the last byte matches no row.
  EXPECT_EQ(oid_bytes_to_nid(unknown, sizeof unknown), NID_undef);
  // A three-byte prefix of a known OID does not match it, so a lookup needs the full length.
  EXPECT_EQ(oid_bytes_to_nid(rsa, 3), NID_undef);
  // The aliases the key decoders fall back to: 2.5.8.1.1 and RSAES-OAEP.
  const std::uint8_t x500_rsa[] = {0x55, 0x08, 0x01, 0x01};
  EXPECT_EQ(oid_bytes_to_nid(x500_rsa, sizeof x500_rsa), 19);
  const std::uint8_t oaep[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x07};
  EXPECT_EQ(oid_bytes_to_nid(oaep, sizeof oaep), 919);
  // Every row with an OID is found again through its bytes and names.
  for (int nid = 1; nid <= 998; ++nid) {
    const ObjectEntry* e = object_by_nid(nid);
    if (e == nullptr) continue;
    SCOPED_TRACE(e->sn);
    // Rows without OID bytes are checked by name only.
    if (e->length != 0) {
      EXPECT_EQ(oid_bytes_to_nid(e->data, e->length), nid);
    }
    EXPECT_EQ(short_name_to_nid(e->sn), nid);
    EXPECT_EQ(long_name_to_nid(e->ln), nid);
    // An entry that carries only OID bytes, with no names or nid, still resolves through those
    // bytes.
    const ObjectEntry anonymous{nullptr, nullptr, 0, e->length, e->data, 0};
    if (e->length != 0) {
      EXPECT_EQ(object_to_nid(&anonymous), nid);
    }
  }
  // Short and long names are looked up separately and case-sensitively: "sha256" matches as a long
  // name but not as a short one.
  EXPECT_EQ(short_name_to_nid("SHA256"), NID_sha256);
  EXPECT_EQ(long_name_to_nid("sha256"), NID_sha256);
  EXPECT_EQ(short_name_to_nid("sha256"), NID_undef);
  // A null object yields NID_undef.
  EXPECT_EQ(object_to_nid(nullptr), NID_undef);
}

// Every library's reason numbers against the catalogue of packed codes (library << 24 | reason),
// one table per library. The elliptic-curve family has its own table beside its code.
struct Reason {
  std::uint32_t code;      // packed from the library's own constants
  std::uint32_t expected;  // library << 24 | reason, from the catalogue
};
// Compares each packed code with its catalogue value, labelling any failure with the library and
// printing the expected value in hex.
void expect_reasons(const char* library, std::initializer_list<Reason> rows) {
  SCOPED_TRACE(library);
  for (const Reason& r : rows) {
    EXPECT_EQ(r.code, r.expected) << std::hex << "expected 0x" << r.expected;
  }
}
// Puts the library in the top byte: packed(14, 65) = 0x0E000041.
constexpr std::uint32_t packed(std::uint32_t lib, std::uint32_t reason) {
  return lib << 24 | reason;
}

// Renumbering any library or reason constant makes its row fail here.
TEST(ReasonCodes, CatalogueOfEachLibrary) {
  expect_reasons("common", {{err_pack(ERR_LIB_CRYPTO, ERR_ALLOC_FAILED), packed(14, 65)},
                            {err_pack(ERR_LIB_CRYPTO, ERR_NOT_CALLABLE), packed(14, 66)},
                            {err_pack(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT), packed(14, 67)},
                            {err_pack(ERR_LIB_CRYPTO, ERR_INTERNAL), packed(14, 68)},
                            {err_pack(ERR_LIB_CRYPTO, ERR_OVERFLOW), packed(14, 69)}});
  expect_reasons("big numbers",
                 {{err_pack(ERR_LIB_BN, BN_R_ARG2_LT_ARG3), packed(3, 100)},
                  {err_pack(ERR_LIB_BN, BN_R_BIGNUM_TOO_LONG), packed(3, 102)},
                  {err_pack(ERR_LIB_BN, BN_R_BITS_TOO_SMALL), packed(3, 103)},
                  {err_pack(ERR_LIB_BN, BN_R_CALLED_WITH_EVEN_MODULUS), packed(3, 104)},
                  {err_pack(ERR_LIB_BN, BN_R_DIV_BY_ZERO), packed(3, 105)},
                  {err_pack(ERR_LIB_BN, BN_R_EXPAND_ON_STATIC_BIGNUM_DATA), packed(3, 106)},
                  {err_pack(ERR_LIB_BN, BN_R_INPUT_NOT_REDUCED), packed(3, 107)},
                  {err_pack(ERR_LIB_BN, BN_R_INVALID_RANGE), packed(3, 108)},
                  {err_pack(ERR_LIB_BN, BN_R_NEGATIVE_NUMBER), packed(3, 109)},
                  {err_pack(ERR_LIB_BN, BN_R_NOT_A_SQUARE), packed(3, 110)},
                  {err_pack(ERR_LIB_BN, BN_R_NOT_INITIALIZED), packed(3, 111)},
                  {err_pack(ERR_LIB_BN, BN_R_NO_INVERSE), packed(3, 112)},
                  {err_pack(ERR_LIB_BN, BN_R_P_IS_NOT_PRIME), packed(3, 114)},
                  {err_pack(ERR_LIB_BN, BN_R_TOO_MANY_ITERATIONS), packed(3, 115)},
                  {err_pack(ERR_LIB_BN, BN_R_TOO_MANY_TEMPORARY_VARIABLES), packed(3, 116)},
                  {err_pack(ERR_LIB_BN, BN_R_BAD_ENCODING), packed(3, 117)},
                  {err_pack(ERR_LIB_BN, BN_R_ENCODE_ERROR), packed(3, 118)},
                  {err_pack(ERR_LIB_BN, BN_R_INVALID_INPUT), packed(3, 119)}});
  expect_reasons("RSA",
                 {{err_pack(ERR_LIB_RSA, RSA_R_BAD_ENCODING), packed(4, 100)},
                  {err_pack(ERR_LIB_RSA, RSA_R_BAD_E_VALUE), packed(4, 101)},
                  {err_pack(ERR_LIB_RSA, RSA_R_BAD_FIXED_HEADER_DECRYPT), packed(4, 102)},
                  {err_pack(ERR_LIB_RSA, RSA_R_BAD_PAD_BYTE_COUNT), packed(4, 103)},
                  {err_pack(ERR_LIB_RSA, RSA_R_BAD_RSA_PARAMETERS), packed(4, 104)},
                  {err_pack(ERR_LIB_RSA, RSA_R_BAD_SIGNATURE), packed(4, 105)},
                  {err_pack(ERR_LIB_RSA, RSA_R_BAD_VERSION), packed(4, 106)},
                  {err_pack(ERR_LIB_RSA, RSA_R_BLOCK_TYPE_IS_NOT_01), packed(4, 107)},
                  {err_pack(ERR_LIB_RSA, RSA_R_CRT_VALUES_INCORRECT), packed(4, 111)},
                  {err_pack(ERR_LIB_RSA, RSA_R_DATA_LEN_NOT_EQUAL_TO_MOD_LEN), packed(4, 112)},
                  {err_pack(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE), packed(4, 113)},
                  {err_pack(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE), packed(4, 114)},
                  {err_pack(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_MODULUS), packed(4, 115)},
                  {err_pack(ERR_LIB_RSA, RSA_R_DATA_TOO_SMALL), packed(4, 116)},
                  {err_pack(ERR_LIB_RSA, RSA_R_DIGEST_TOO_BIG_FOR_RSA_KEY), packed(4, 118)},
                  {err_pack(ERR_LIB_RSA, RSA_R_D_E_NOT_CONGRUENT_TO_1), packed(4, 119)},
                  {err_pack(ERR_LIB_RSA, RSA_R_EMPTY_PUBLIC_KEY), packed(4, 120)},
                  {err_pack(ERR_LIB_RSA, RSA_R_ENCODE_ERROR), packed(4, 121)},
                  {err_pack(ERR_LIB_RSA, RSA_R_FIRST_OCTET_INVALID), packed(4, 122)},
                  {err_pack(ERR_LIB_RSA, RSA_R_INTERNAL_ERROR), packed(4, 124)},
                  {err_pack(ERR_LIB_RSA, RSA_R_INVALID_MESSAGE_LENGTH), packed(4, 125)},
                  {err_pack(ERR_LIB_RSA, RSA_R_KEY_SIZE_TOO_SMALL), packed(4, 126)},
                  {err_pack(ERR_LIB_RSA, RSA_R_LAST_OCTET_INVALID), packed(4, 127)},
                  {err_pack(ERR_LIB_RSA, RSA_R_MODULUS_TOO_LARGE), packed(4, 128)},
                  {err_pack(ERR_LIB_RSA, RSA_R_NO_PUBLIC_EXPONENT), packed(4, 130)},
                  {err_pack(ERR_LIB_RSA, RSA_R_NULL_BEFORE_BLOCK_MISSING), packed(4, 131)},
                  {err_pack(ERR_LIB_RSA, RSA_R_N_NOT_EQUAL_P_Q), packed(4, 132)},
                  {err_pack(ERR_LIB_RSA, RSA_R_OAEP_DECODING_ERROR), packed(4, 133)},
                  {err_pack(ERR_LIB_RSA, RSA_R_OUTPUT_BUFFER_TOO_SMALL), packed(4, 135)},
                  {err_pack(ERR_LIB_RSA, RSA_R_PADDING_CHECK_FAILED), packed(4, 136)},
                  {err_pack(ERR_LIB_RSA, RSA_R_PKCS_DECODING_ERROR), packed(4, 137)},
                  {err_pack(ERR_LIB_RSA, RSA_R_SLEN_CHECK_FAILED), packed(4, 138)},
                  {err_pack(ERR_LIB_RSA, RSA_R_SLEN_RECOVERY_FAILED), packed(4, 139)},
                  {err_pack(ERR_LIB_RSA, RSA_R_TOO_LONG), packed(4, 140)},
                  {err_pack(ERR_LIB_RSA, RSA_R_TOO_MANY_ITERATIONS), packed(4, 141)},
                  {err_pack(ERR_LIB_RSA, RSA_R_UNKNOWN_ALGORITHM_TYPE), packed(4, 142)},
                  {err_pack(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE), packed(4, 143)},
                  {err_pack(ERR_LIB_RSA, RSA_R_VALUE_MISSING), packed(4, 144)},
                  {err_pack(ERR_LIB_RSA, RSA_R_PUBLIC_KEY_VALIDATION_FAILED), packed(4, 146)},
                  {err_pack(ERR_LIB_RSA, RSA_R_MISMATCHED_SIGNATURE), packed(4, 248)}});
  expect_reasons("Diffie-Hellman",
                 {{err_pack(ERR_LIB_DH, DH_R_BAD_GENERATOR), packed(5, 100)},
                  {err_pack(ERR_LIB_DH, DH_R_INVALID_PUBKEY), packed(5, 101)},
                  {err_pack(ERR_LIB_DH, DH_R_MODULUS_TOO_LARGE), packed(5, 102)},
                  {err_pack(ERR_LIB_DH, DH_R_NO_PRIVATE_VALUE), packed(5, 103)},
                  {err_pack(ERR_LIB_DH, DH_R_DECODE_ERROR), packed(5, 104)},
                  {err_pack(ERR_LIB_DH, DH_R_ENCODE_ERROR), packed(5, 105)},
                  {err_pack(ERR_LIB_DH, DH_R_INVALID_PARAMETERS), packed(5, 107)}});
  expect_reasons(
      "public-key framework",
      {{err_pack(ERR_LIB_EVP, EVP_R_BUFFER_TOO_SMALL), packed(6, 100)},
       {err_pack(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED), packed(6, 101)},
       {err_pack(ERR_LIB_EVP, EVP_R_DECODE_ERR), packed(6, 102)},
       {err_pack(ERR_LIB_EVP, EVP_R_DIFFERENT_KEY_TYPES), packed(6, 103)},
       {err_pack(ERR_LIB_EVP, EVP_R_DIFFERENT_PARAMETERS), packed(6, 104)},
       {err_pack(ERR_LIB_EVP, EVP_R_ENCODE_ERR), packed(6, 105)},
       {err_pack(ERR_LIB_EVP, EVP_R_EXPECTING_A_EC_KEY_KEY), packed(6, 106)},
       {err_pack(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY), packed(6, 107)},
       {err_pack(ERR_LIB_EVP, EVP_R_EXPECTING_A_DSA_KEY), packed(6, 108)},
       {err_pack(ERR_LIB_EVP, EVP_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE), packed(6, 109)},
       {err_pack(ERR_LIB_EVP, EVP_R_INVALID_DIGEST_TYPE), packed(6, 111)},
       {err_pack(ERR_LIB_EVP, EVP_R_INVALID_KEYBITS), packed(6, 112)},
       {err_pack(ERR_LIB_EVP, EVP_R_INVALID_MGF1_MD), packed(6, 113)},
       {err_pack(ERR_LIB_EVP, EVP_R_INVALID_OPERATION), packed(6, 114)},
       {err_pack(ERR_LIB_EVP, EVP_R_INVALID_PADDING_MODE), packed(6, 115)},
       {err_pack(ERR_LIB_EVP, EVP_R_INVALID_PSS_SALTLEN), packed(6, 116)},
       {err_pack(ERR_LIB_EVP, EVP_R_KEYS_NOT_SET), packed(6, 117)},
       {err_pack(ERR_LIB_EVP, EVP_R_MISSING_PARAMETERS), packed(6, 118)},
       {err_pack(ERR_LIB_EVP, EVP_R_NO_DEFAULT_DIGEST), packed(6, 119)},
       {err_pack(ERR_LIB_EVP, EVP_R_NO_KEY_SET), packed(6, 120)},
       {err_pack(ERR_LIB_EVP, EVP_R_NO_OPERATION_SET), packed(6, 123)},
       {err_pack(ERR_LIB_EVP, EVP_R_NO_PARAMETERS_SET), packed(6, 124)},
       {err_pack(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE), packed(6, 125)},
       {err_pack(ERR_LIB_EVP, EVP_R_OPERATON_NOT_INITIALIZED), packed(6, 126)},
       {err_pack(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM_EVP), packed(6, 128)},
       {err_pack(ERR_LIB_EVP, EVP_R_NOT_A_PRIVATE_KEY), packed(6, 130)},
       {err_pack(ERR_LIB_EVP, EVP_R_INVALID_SIGNATURE), packed(6, 131)},
       {err_pack(ERR_LIB_EVP, EVP_R_INVALID_PARAMETERS), packed(6, 133)},
       {err_pack(ERR_LIB_EVP, EVP_R_INVALID_PEER_KEY), packed(6, 134)},
       {err_pack(ERR_LIB_EVP, EVP_R_INVALID_BUFFER_SIZE), packed(6, 137)},
       {err_pack(ERR_LIB_EVP, EVP_R_INVALID_PSS_MD), packed(6, 500)},
       {err_pack(ERR_LIB_EVP, EVP_R_INVALID_PSS_SALT_LEN), packed(6, 501)},
       // The lattice key glue keeps its own names for the same numbers.
       {err_pack(ERR_LIB_EVP, PKEY_R_NOT_A_PRIVATE_KEY), packed(6, 130)},
       {err_pack(ERR_LIB_EVP, PKEY_R_INVALID_SIGNATURE), packed(6, 131)},
       {err_pack(ERR_LIB_EVP, PKEY_R_INVALID_BUFFER_SIZE), packed(6, 137)},
       {err_pack(ERR_LIB_EVP, PKEY_R_NO_KEY_SET), packed(6, 120)},
       {err_pack(ERR_LIB_EVP, PKEY_R_UNSUPPORTED_ALGORITHM), packed(6, 128)}});
  expect_reasons("DSA", {{err_pack(ERR_LIB_DSA, DSA_R_BAD_Q_VALUE), packed(10, 100)},
                         {err_pack(ERR_LIB_DSA, DSA_R_MISSING_PARAMETERS), packed(10, 101)},
                         {err_pack(ERR_LIB_DSA, DSA_R_MODULUS_TOO_LARGE), packed(10, 102)},
                         {err_pack(ERR_LIB_DSA, DSA_R_DECODE_ERROR), packed(10, 105)},
                         {err_pack(ERR_LIB_DSA, DSA_R_ENCODE_ERROR), packed(10, 106)},
                         {err_pack(ERR_LIB_DSA, DSA_R_INVALID_PARAMETERS), packed(10, 107)},
                         {err_pack(ERR_LIB_DSA, DSA_R_TOO_MANY_ITERATIONS), packed(10, 108)}});
  expect_reasons("byte streams",
                 {{err_pack(ERR_LIB_BIO, BIO_R_BAD_FOPEN_MODE), packed(17, 100)},
                  {err_pack(ERR_LIB_BIO, BIO_R_UNINITIALIZED), packed(17, 114)},
                  {err_pack(ERR_LIB_BIO, BIO_R_UNSUPPORTED_METHOD), packed(17, 115)}});
  expect_reasons(
      "ciphers",
      {{err_pack(ERR_LIB_CIPHER, CIPHER_R_BAD_DECRYPT), packed(30, 101)},
       {err_pack(ERR_LIB_CIPHER, CIPHER_R_BAD_KEY_LENGTH), packed(30, 102)},
       {err_pack(ERR_LIB_CIPHER, CIPHER_R_BUFFER_TOO_SMALL), packed(30, 103)},
       {err_pack(ERR_LIB_CIPHER, CIPHER_R_CTRL_NOT_IMPLEMENTED), packed(30, 104)},
       {err_pack(ERR_LIB_CIPHER, CIPHER_R_INITIALIZATION_ERROR), packed(30, 107)},
       {err_pack(ERR_LIB_CIPHER, CIPHER_R_INVALID_NONCE_SIZE), packed(30, 111)},
       {err_pack(ERR_LIB_CIPHER, CIPHER_R_INVALID_OPERATION), packed(30, 112)},
       {err_pack(ERR_LIB_CIPHER, CIPHER_R_OUTPUT_ALIASES_INPUT), packed(30, 115)},
       {err_pack(ERR_LIB_CIPHER, CIPHER_R_TAG_TOO_LARGE), packed(30, 116)},
       {err_pack(ERR_LIB_CIPHER, CIPHER_R_TOO_LARGE), packed(30, 117)},
       {err_pack(ERR_LIB_CIPHER, CIPHER_R_UNSUPPORTED_KEY_SIZE), packed(30, 120)},
       {err_pack(ERR_LIB_CIPHER, CIPHER_R_UNSUPPORTED_NONCE_SIZE), packed(30, 121)},
       {err_pack(ERR_LIB_CIPHER, CIPHER_R_NO_DIRECTION_SET), packed(30, 124)},
       {err_pack(ERR_LIB_CIPHER, CIPHER_R_INVALID_NONCE), packed(30, 125)},
       {err_pack(ERR_LIB_CIPHER, CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX), packed(30, 141)}});
  expect_reasons("HKDF", {{err_pack(ERR_LIB_HKDF, HKDF_R_OUTPUT_TOO_LARGE), packed(31, 100)}});
  // Reason 0 isolates the library number in the top byte.
  expect_reasons("library numbers", {{err_pack(ERR_LIB_SYS, 0), packed(2, 0)},
                                     {err_pack(ERR_LIB_HMAC, 0), packed(28, 0)},
                                     {err_pack(ERR_LIB_DIGEST, 0), packed(29, 0)},
                                     {err_pack(ERR_LIB_RAND, 0), packed(21, 0)}});
}

TEST(Stack, InsertGrowDupFree) {
  Stack* s = stack_new();
  ASSERT_NE(s, nullptr);
  int a = 1, b = 2, c = 3, d = 4;
  EXPECT_EQ(stack_append(s, &a), 1u);
  // Index 99 is past the end, so c is appended after a; inserting b at index 1 then gives the
  // order a, b, c.
  EXPECT_EQ(stack_insert(s, &c, 99), 2u);  // past the end appends
  EXPECT_EQ(stack_insert(s, &b, 1), 3u);
  // A capacity of 4 holds the first three elements.
  EXPECT_EQ(s->num_alloc, 4u);
  EXPECT_EQ(stack_append(s, &d), 4u);  // the 4th element doubles the capacity
  EXPECT_EQ(s->num_alloc, 8u);
  EXPECT_EQ(stack_get(s, 1), &b);
  // Index 4 is one past the last element, so the lookup returns nullptr.
  EXPECT_EQ(stack_get(s, 4), nullptr);
  // The copy holds the same four pointers in the same order.
  Stack* copy = stack_dup(s);
  EXPECT_EQ(stack_num(copy), 4u);
  EXPECT_EQ(stack_get(copy, 3), &d);
  static int freed = 0;
  // pop_free calls the function once for each element and then releases the stack, so freed
  // reaches four.
  stack_pop_free(copy, [](void*) { ++freed; });
  EXPECT_EQ(freed, 4);
  stack_free(s);
  // nullptr counts as an empty stack.
  EXPECT_EQ(stack_num(nullptr), 0u);
}

TEST(WycheproofReader, LoadsGroupsAndFlattensFields) {
  auto file = testvec::load_wycheproof("hmac_sha256_test.json");
  EXPECT_EQ(file.algorithm, "HMACSHA256");
  // number_of_tests from the file header must equal the number of tests actually read.
  EXPECT_EQ(static_cast<int>(file.test_count()), file.number_of_tests);
  const auto& t = file.groups.at(0).tests.at(0);
  EXPECT_EQ(t.tc_id, 1);
  EXPECT_TRUE(t.has("tag"));
  EXPECT_TRUE(file.groups.at(0).has("keySize"));

  auto ec = testvec::load_wycheproof("ecdsa_secp256r1_sha256_test.json");
  // Nested objects are flattened into dotted keys.
  EXPECT_TRUE(ec.groups.at(0).has("publicKey.uncompressed"));
  // A missing file throws std::runtime_error.
  EXPECT_THROW(testvec::load_wycheproof("no_such_file.json"), std::runtime_error);
  // The round trip comes back in lower case: "00ff7A" returns as "00ff7a".
  EXPECT_EQ(testvec::to_hex(testvec::from_hex("00ff7A")), "00ff7a");
}

TEST(TextVectorReaders, KeyValueRecordsAndGzipLines) {
  const auto records = testvec::read_key_value_file("mlkem/strcmp/ML-KEM-768.txt");
  ASSERT_FALSE(records.empty());
  // Each record maps field names to values, and the first record must carry dk, c and K.
  EXPECT_TRUE(records[0].count("dk") && records[0].count("c") && records[0].count("K"));
  const auto keys = testvec::read_gzip_lines("mlkem/modulus/ML-KEM-512.txt.gz");
  ASSERT_FALSE(keys.empty());
  // Each line is hex text, so its length is even.
  EXPECT_EQ(keys[0].size() % 2, 0u);
  // A missing gzip file throws std::runtime_error.
  EXPECT_THROW(testvec::read_gzip_lines("mlkem/none.gz"), std::runtime_error);
}

}  // namespace
}  // namespace crypto
