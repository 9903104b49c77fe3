/*
 * Detects processor features once at start-up and publishes them in g_cpu_capabilities. read_cpuid
 * gathers raw CPUID and XCR0 values, cpu_capability_compute turns them into four corrected words,
 * and cpu_capability_init applies the KARVEL_ia32cap override before copying the words into the
 * global. Keeping the raw inputs apart from the corrections lets tests feed invented inputs.
 * ScopedCpuMaskForTest edits the same global in place and restores its saved words on destruction.
 */
#include "crypto/core/cpu.h"

#include <cpuid.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/core/fatal.h"
#include "crypto/core/isa.h"

namespace crypto {

CpuCapabilities g_cpu_capabilities = {};

namespace {

CRYPTO_TARGET("xsave") std::uint64_t read_xcr0() {
  std::uint32_t eax, edx;
  // ECX 0 selects XCR0; the 64-bit result comes back split across EDX:EAX.
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

CpuidInputs read_cpuid() {
  CpuidInputs in{};
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0, a, b, c, d);
  in.max_leaf = a;
  // Vendor text is EBX, EDX, ECX.
  char vendor[13];
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &c, 4);
  vendor[12] = 0;
  in.intel = std::strcmp(vendor, "GenuineIntel") == 0;
  in.amd = std::strcmp(vendor, "AuthenticAMD") == 0;
  // Leaf 7 is queried only when leaf 0 reports it; otherwise its words stay zero from the
  // value-initialised struct.
  if (in.max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    in.leaf7_ebx = b;
    in.leaf7_ecx = c;
  }
  __cpuid(1, a, b, c, d);
  in.leaf1_eax = a;
  in.leaf1_ecx = c;
  in.leaf1_edx = d;
  // XGETBV faults unless the OS has enabled it, so XCR0 is read only when OSXSAVE is reported;
  // otherwise xcr0 stays 0.
  if (in.leaf1_ecx & cpu_bit::kOsxsave) in.xcr0 = read_xcr0();
  return in;
}

// Reads "0x<hex>" or "<decimal>" the way the C scanner does: stops at the first non-digit. Only
// a lower-case "0x" starts the hexadecimal form ("0X10" reads as the decimal 0).
bool read_number(const char* text, unsigned long long* out) {
  if (text[0] == '0' && text[1] == 'x') {
    return std::sscanf(text + 2, "%llx", out) == 1;
  }
  return std::sscanf(text, "%llu", out) == 1;
}

}  // namespace

void cpu_capability_compute(const CpuidInputs& in, std::uint32_t out[4]) noexcept {
  std::uint32_t edx = in.leaf1_edx, ecx = in.leaf1_ecx;
  // Leaf 7 values are ignored below max_leaf 7 even when a test fills them in.
  std::uint32_t ebx7 = in.max_leaf >= 7 ? in.leaf7_ebx : 0;
  std::uint32_t ecx7 = in.max_leaf >= 7 ? in.leaf7_ecx : 0;

  if (in.amd) {
    std::uint32_t family = (in.leaf1_eax >> 8) & 0xF;
    // Example: base family 0xF with extended family 0x8 gives 0x17, which is at the limit, so
    // RDRAND is withdrawn.
    if (family == 0xF) family += (in.leaf1_eax >> 20) & 0xFF;
    if (family <= 0x17) ecx &= ~cpu_bit::kRdrand;
  }
  edx &= ~(1u << 20);
  edx |= 1u << 28;
  // The Intel marker follows the vendor text alone, whatever the raw EDX held in that bit.
  if (in.intel) {
    edx |= cpu_bit::kIntel;
  } else {
    edx &= ~cpu_bit::kIntel;
  }
  if (in.intel) {
    // The mask drops the stepping (low four bits), so every stepping of the two listed signatures
    // loses XSAVE.
    std::uint32_t sig = in.leaf1_eax & 0x0FFF0FF0;
    if (sig == 0x00050670 || sig == 0x00080650) ecx &= ~cpu_bit::kXsave;
  }
  ecx &= ~(1u << 11);
  // Uses the corrected ECX, so XCR0 counts only while OSXSAVE is still set.
  std::uint64_t xcr0 = (ecx & cpu_bit::kOsxsave) ? in.xcr0 : 0;
  if ((xcr0 & 6) != 6) {
    ecx &= ~(cpu_bit::kAvx | (1u << 12));
    ebx7 &= ~(cpu_bit::kAvx2 | cpu_bit::kAvx512f | cpu_bit::kAvx512ifma | cpu_bit::kAvx512bw |
              cpu_bit::kAvx512vl);
  }
  // AVX-512F additionally needs every bit of 0xE6, not just the two tested above.
  if ((xcr0 & 0xE6) != 0xE6) ebx7 &= ~cpu_bit::kAvx512f;
  // Because this tests the corrected XSAVE bit, the two Intel signatures above also lose ADX.
  if (!(ecx & cpu_bit::kXsave)) ebx7 &= ~cpu_bit::kAdx;
  out[0] = edx;
  out[1] = ecx;
  out[2] = ebx7;
  out[3] = ecx7;
}

void caps_override_apply(std::uint32_t pair[2], const char* text) noexcept {
  char form = 0;
  if (text[0] == '~' || text[0] == '|') form = *text++;
  unsigned long long value = 0;
  if (!read_number(text, &value)) return;
  // Example: "~0x200000000" gives lo 0 and hi 2, clearing bit 1 of pair[1].
  auto lo = static_cast<std::uint32_t>(value);
  auto hi = static_cast<std::uint32_t>(value >> 32);
  if (form == '~') {
    pair[0] &= ~lo;
    pair[1] &= ~hi;
    return;
  }
  // When detection left both words zero, no request is checked against them.
  if (pair[0] != 0 || pair[1] != 0) {
    // The Intel marker is left out of the check, so it can be requested on any processor.
    bool lacking = ((lo & ~cpu_bit::kIntel) & ~pair[0]) != 0 || (hi & ~pair[1]) != 0;
    if (lacking) {
      char what[128];
      std::snprintf(what, sizeof what,
                    "Fatal Error: HW capability found: 0x%02X 0x%02X, but HW capability "
                    "requested: 0x%02X 0x%02X.",
                    pair[0], pair[1], lo, hi);
      fatal_error(what);
    }
  }
  if (form == '|') {
    pair[0] |= lo;
    pair[1] |= hi;
  } else {
    pair[0] = lo;
    pair[1] = hi;
  }
}

void cpu_capability_override_parse(std::uint32_t words[4], const char* text) noexcept {
  caps_override_apply(words, text);
  // Example: "~0x0:~0x20" leaves words 0/1 alone and clears bit 5 of word 2; read_number stops at
  // the colon in the first part.
  if (const char* colon = std::strchr(text, ':')) caps_override_apply(words + 2, colon + 1);
}

void cpu_capability_detect(std::uint32_t out[4]) noexcept {
  cpu_capability_compute(read_cpuid(), out);
}

void cpu_capability_init() noexcept {
  std::uint32_t words[4];
  cpu_capability_detect(words);
  if (const char* env = std::getenv("KARVEL_ia32cap")) cpu_capability_override_parse(words, env);
  // initialised is set only after all four words are in place.
  std::memcpy(g_cpu_capabilities.words, words, sizeof words);
  g_cpu_capabilities.initialised = 1;
}

namespace {
// Runs before any ordinary static constructor, so every reader sees a complete record.
__attribute__((constructor(101))) void cpu_capability_init_at_startup() { cpu_capability_init(); }
}  // namespace

ScopedCpuMaskForTest::ScopedCpuMaskForTest(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2,
                                           std::uint32_t w3, std::uint32_t add_w0) {
  // Saved before any change, so the destructor brings back exactly the words seen at construction.
  std::memcpy(saved_, g_cpu_capabilities.words, sizeof saved_);
  const std::uint32_t clear[4] = {w0, w1, w2, w3};
  changed_ = false;
  for (int i = 0; i < 4; ++i) {
    if (saved_[i] & clear[i]) changed_ = true;
    g_cpu_capabilities.words[i] &= ~clear[i];
  }
  // Any bit other than the Intel marker is dropped from add_w0.
  add_w0 &= cpu_bit::kIntel;
  if (add_w0 & ~g_cpu_capabilities.words[0]) changed_ = true;
  g_cpu_capabilities.words[0] |= add_w0;
}

ScopedCpuMaskForTest::~ScopedCpuMaskForTest() {
  std::memcpy(g_cpu_capabilities.words, saved_, sizeof saved_);
}

}  // namespace crypto
