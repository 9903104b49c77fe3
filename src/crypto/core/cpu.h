#pragma once

#include <cstdint>

namespace crypto {

// The four processor capability words detected once per process (CPUID leaf 1 EDX and ECX, leaf 7
// EBX and ECX, corrected), then adjusted by the KARVEL_ia32cap override. Every processor-specific
// routine is chosen by testing these bits at the call (or at key / context set-up).
struct CpuCapabilities {
  std::uint32_t words[4];
  std::uint8_t initialised;
};

// The process-wide record, filled before main() by a start-up initialiser. Read it through
// cpu_caps(); only cpu_capability_init and the test mask below write it.
extern CpuCapabilities g_cpu_capabilities;

inline const CpuCapabilities& cpu_caps() noexcept { return g_cpu_capabilities; }

// Fills g_cpu_capabilities from CPUID/XGETBV, applies the fixed corrections, then the
// KARVEL_ia32cap override. Runs once at start-up; calling it again re-detects (tests only).
void cpu_capability_init() noexcept;

// Detection and corrections only, without the override (the words a fresh process would start
// from before reading KARVEL_ia32cap).
void cpu_capability_detect(std::uint32_t out[4]) noexcept;

// Raw detection inputs, so the corrections can be tested without the processor that needs them.
struct CpuidInputs {
  std::uint32_t max_leaf;
  bool intel;
  bool amd;
  std::uint32_t leaf1_eax, leaf1_ecx, leaf1_edx;
  std::uint32_t leaf7_ebx, leaf7_ecx;
  std::uint64_t xcr0;  // as read by XGETBV(0); ignored unless OSXSAVE is set
};
void cpu_capability_compute(const CpuidInputs& in, std::uint32_t out[4]) noexcept;

// Applies one part of the override text to a pair of words (low word first): '~' withdraws bits,
// '|' adds bits, a bare number replaces the pair. Adding or replacing with a bit the processor
// lacks prints the fatal message and ends the process. Unreadable text leaves the pair unchanged.
void caps_override_apply(std::uint32_t pair[2], const char* text) noexcept;

// Applies a whole KARVEL_ia32cap text to four words: words 0/1 from the start, words 2/3 from the
// text after the first ':'.
void cpu_capability_override_parse(std::uint32_t words[4], const char* text) noexcept;

// Named bits (word, bit) as the dispatch rules use them.
namespace cpu_bit {
inline constexpr std::uint32_t kFxsr = 1u << 24;        // word 0
inline constexpr std::uint32_t kIntel = 1u << 30;       // word 0
inline constexpr std::uint32_t kPclmul = 1u << 1;       // word 1
inline constexpr std::uint32_t kSsse3 = 1u << 9;        // word 1
inline constexpr std::uint32_t kSse41 = 1u << 19;       // word 1
inline constexpr std::uint32_t kMovbe = 1u << 22;       // word 1
inline constexpr std::uint32_t kAesni = 1u << 25;       // word 1
inline constexpr std::uint32_t kXsave = 1u << 26;       // word 1
inline constexpr std::uint32_t kOsxsave = 1u << 27;     // word 1
inline constexpr std::uint32_t kAvx = 1u << 28;         // word 1
inline constexpr std::uint32_t kRdrand = 1u << 30;      // word 1
inline constexpr std::uint32_t kBmi1 = 1u << 3;         // word 2
inline constexpr std::uint32_t kAvx2 = 1u << 5;         // word 2
inline constexpr std::uint32_t kBmi2 = 1u << 8;         // word 2
inline constexpr std::uint32_t kAvx512f = 1u << 16;     // word 2
inline constexpr std::uint32_t kAvx512dq = 1u << 17;    // word 2
inline constexpr std::uint32_t kAdx = 1u << 19;         // word 2
inline constexpr std::uint32_t kAvx512ifma = 1u << 21;  // word 2
inline constexpr std::uint32_t kSha = 1u << 29;         // word 2
inline constexpr std::uint32_t kAvx512bw = 1u << 30;    // word 2
inline constexpr std::uint32_t kAvx512vl = 1u << 31;    // word 2
}  // namespace cpu_bit

inline bool cpu_is_intel() noexcept { return cpu_caps().words[0] & cpu_bit::kIntel; }
inline bool cpu_has_fxsr() noexcept { return cpu_caps().words[0] & cpu_bit::kFxsr; }
inline bool cpu_has_pclmul() noexcept { return cpu_caps().words[1] & cpu_bit::kPclmul; }
inline bool cpu_has_ssse3() noexcept { return cpu_caps().words[1] & cpu_bit::kSsse3; }
inline bool cpu_has_sse41() noexcept { return cpu_caps().words[1] & cpu_bit::kSse41; }
inline bool cpu_has_movbe() noexcept { return cpu_caps().words[1] & cpu_bit::kMovbe; }
inline bool cpu_has_aesni() noexcept { return cpu_caps().words[1] & cpu_bit::kAesni; }
inline bool cpu_has_xsave() noexcept { return cpu_caps().words[1] & cpu_bit::kXsave; }
inline bool cpu_has_avx() noexcept { return cpu_caps().words[1] & cpu_bit::kAvx; }
inline bool cpu_has_rdrand() noexcept { return cpu_caps().words[1] & cpu_bit::kRdrand; }
inline bool cpu_has_bmi1() noexcept { return cpu_caps().words[2] & cpu_bit::kBmi1; }
inline bool cpu_has_avx2() noexcept { return cpu_caps().words[2] & cpu_bit::kAvx2; }
inline bool cpu_has_bmi2() noexcept { return cpu_caps().words[2] & cpu_bit::kBmi2; }
inline bool cpu_has_adx() noexcept { return cpu_caps().words[2] & cpu_bit::kAdx; }
inline bool cpu_has_sha() noexcept { return cpu_caps().words[2] & cpu_bit::kSha; }

// Test-only: withdraws bits from the live capability words for the lifetime of the object and
// restores the previous words in its destructor, so one test process can walk every dispatch path.
// w0..w3 hold the bits to clear per word; `add_w0` may only carry the Intel marker (word 0 bit 30),
// which the override also lets anyone request. Not thread-safe: use only while no other thread
// runs crypto code.
class ScopedCpuMaskForTest {
 public:
  ScopedCpuMaskForTest(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3,
                       std::uint32_t add_w0 = 0);
  ~ScopedCpuMaskForTest();
  ScopedCpuMaskForTest(const ScopedCpuMaskForTest&) = delete;
  ScopedCpuMaskForTest& operator=(const ScopedCpuMaskForTest&) = delete;

  // True when the mask withdrew at least one bit that was set, i.e. it changes a dispatch choice.
  bool changed_anything() const noexcept { return changed_; }

 private:
  std::uint32_t saved_[4];
  bool changed_;
};

}  // namespace crypto
