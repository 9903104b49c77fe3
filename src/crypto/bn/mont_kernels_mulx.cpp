// BMI2 (MULX) and ADX (ADCX/ADOX) Montgomery kernels. The row primitive keeps two independent
// carry chains (ADCX for the additions into the temporary, ADOX for the high halves of the
// products), which compilers do not produce from intrinsics, so it is written as one inline
// assembly block; the loop control uses only LEA, JRCXZ and JMP, which leave both flags alone.
#include <immintrin.h>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/mont_kernels.h"
#include "crypto/bn/internal/mont_rows.h"
#include "crypto/bn/internal/words.h"
#include "crypto/core/isa.h"

#define BN_TARGET_MULX CRYPTO_TARGET("bmi,bmi2,adx")

namespace crypto {

namespace {

// t[0..len) += a[0..len) * b; returns the word to add at t[len] (no overflow: the sum fits in
// len + 1 words). len >= 1. No branch or address depends on the values.
BN_TARGET_MULX inline BN_ULONG mulx_row(BN_ULONG* t, const BN_ULONG* a, BN_ULONG b, size_t len) {
  size_t blocks = len / 4;
  size_t tail = len % 4;
  BN_ULONG hi;
  __asm__ volatile(
      "xorl %k[hi], %k[hi]\n\t"  // hi = 0, CF = OF = 0
      "movq %[blocks], %%rcx\n\t"
      "jrcxz 2f\n\t"
      "1:\n\t"
      "mulxq 0(%[a]), %%rax, %%r9\n\t"
      "adcxq 0(%[t]), %%rax\n\t"
      "adoxq %[hi], %%rax\n\t"
      "movq %%rax, 0(%[t])\n\t"
      "mulxq 8(%[a]), %%rax, %[hi]\n\t"
      "adcxq 8(%[t]), %%rax\n\t"
      "adoxq %%r9, %%rax\n\t"
      "movq %%rax, 8(%[t])\n\t"
      "mulxq 16(%[a]), %%rax, %%r9\n\t"
      "adcxq 16(%[t]), %%rax\n\t"
      "adoxq %[hi], %%rax\n\t"
      "movq %%rax, 16(%[t])\n\t"
      "mulxq 24(%[a]), %%rax, %[hi]\n\t"
      "adcxq 24(%[t]), %%rax\n\t"
      "adoxq %%r9, %%rax\n\t"
      "movq %%rax, 24(%[t])\n\t"
      "leaq 32(%[a]), %[a]\n\t"
      "leaq 32(%[t]), %[t]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "movq %[tail], %%rcx\n\t"
      "jrcxz 4f\n\t"
      "3:\n\t"
      "mulxq 0(%[a]), %%rax, %%r9\n\t"
      "adcxq 0(%[t]), %%rax\n\t"
      "adoxq %[hi], %%rax\n\t"
      "movq %%rax, 0(%[t])\n\t"
      "movq %%r9, %[hi]\n\t"
      "leaq 8(%[a]), %[a]\n\t"
      "leaq 8(%[t]), %[t]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jrcxz 4f\n\t"
      "jmp 3b\n\t"
      "4:\n\t"
      "movl $0, %%eax\n\t"
      "adcxq %%rax, %[hi]\n\t"
      "adoxq %%rax, %[hi]\n\t"
      : [hi] "=&r"(hi), [a] "+r"(a), [t] "+r"(t)
      : "d"(b), [blocks] "r"(blocks), [tail] "r"(tail)
      : "rax", "rcx", "r9", "cc", "memory");
  return hi;
}

}  // namespace

BN_TARGET_MULX int bn_mont_mul_words_4x_mulx(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp,
                                             const BN_ULONG* np, const BN_ULONG* k0, size_t num) {
  alignas(128) BN_ULONG buf[2 * kMontMaxWords + 2];
  internal::mont_mul_rows<mulx_row>(rp, ap, bp, np, k0[0], num, buf);
  internal::bn_cleanse(buf, (2 * num + 2) * sizeof(BN_ULONG));
  return 1;
}

namespace internal {

BN_TARGET_MULX void bn_sqr_words_mulx(BN_ULONG* r, const BN_ULONG* a, size_t num) {
  size_t max = 2 * num;
  for (size_t i = 0; i < max; i++) r[i] = 0;
  // Cross products a_i * a_j (i < j) once; row i ends at r[num + i], still zero before the row.
  for (size_t i = 0; i + 1 < num; i++) {
    r[num + i] = mulx_row(&r[2 * i + 1], &a[i + 1], a[i], num - i - 1);
  }
  // Double, then add the squares on the diagonal.
  BN_ULONG top = 0, carry = 0;
  for (size_t i = 0; i < num; i++) {
    unsigned long long hi;
    unsigned long long lo = _mulx_u64(a[i], a[i], &hi);
    BN_ULONG r0 = r[2 * i], r1 = r[2 * i + 1];
    unsigned long long d0 = (r0 << 1) | top;
    unsigned long long d1 = (r1 << 1) | (r0 >> 63);
    top = r1 >> 63;
    unsigned char c = _addcarry_u64(0, d0, lo, &d0);
    c = _addcarry_u64(c, d1, hi, &d1);
    unsigned char c2 = _addcarry_u64(0, d0, carry, &d0);
    c2 = _addcarry_u64(c2, d1, 0, &d1);
    r[2 * i] = d0;
    r[2 * i + 1] = d1;
    carry = static_cast<BN_ULONG>(c) + c2;
  }
}

BN_TARGET_MULX void bn_mont_reduce_words_mulx(BN_ULONG* rp, BN_ULONG* t, const BN_ULONG* np,
                                              BN_ULONG k0, size_t num) {
  BN_ULONG carry = 0;
  for (size_t i = 0; i < num; i++) {
    BN_ULONG v = mulx_row(t + i, np, t[i] * k0, num);
    unsigned long long s;
    unsigned char c = _addcarry_u64(0, v, t[i + num], &s);
    c += _addcarry_u64(0, s, carry, &s);
    t[i + num] = s;
    carry = c;
  }
  mont_final_subtract(rp, t + num, carry, np, num);
}

}  // namespace internal
}  // namespace crypto
