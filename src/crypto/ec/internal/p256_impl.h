// P-256 kernels: 4 x 64 Montgomery arithmetic modulo p (one 64 x 64 multiply per reduction step,
// since -p^-1 = 1 mod 2^64) and modulo n, Jacobian point formulas (a = -3), constant-time table
// selection and the scalar multiplications. Included once per processor variant: each including
// file sets P256_NS and a target pragma, so the same source is compiled for the base ISA and for
// BMI2/ADX and AVX2; the variants give bit-identical results.
//
// Field elements are in Montgomery form with R = 2^256, the same representation as the generic
// Montgomery method's EcFelem words, so points pass between the two unchanged.

#ifndef P256_NS
#error "define P256_NS before including p256_impl.h"
#endif

namespace crypto::P256_NS {

using u64 = uint64_t;
using u128 = unsigned __int128;

struct Fe {
  u64 v[4];
};

// The step a product's result takes before it is stored (see fe_mul): none, 2x, 3x, x - c, c - x
// or x / 2, each mod p.
enum class Post { kNone, kDbl, kTpl, kSub, kSubFrom, kHalf };

constexpr u64 kP[4] = {0xffffffffffffffff, 0x00000000ffffffff, 0, 0xffffffff00000001};
constexpr u64 kN[4] = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff,
                       0xffffffff00000000};
constexpr u64 kN0 = 0xccd1c8aaee00bc4f;  // -n^-1 mod 2^64
// R mod p: one in Montgomery form.
constexpr u64 kOne[4] = {0x0000000000000001, 0xffffffff00000000, 0xffffffffffffffff,
                         0x00000000fffffffe};

inline u64 value_barrier(u64 x) {
  __asm__("" : "+r"(x));
  return x;
}

// r = t - m when t (with carry word hi) >= m, else t; constant time.
__attribute__((always_inline)) inline void reduce_once(u64 r[4], const u64 t[4], u64 hi,
                                                       const u64 m[4]) {
  u64 s[4];
  u128 b = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    u128 d = (u128)t[i] - m[i] - (u64)(b >> 127);
    s[i] = (u64)d;
    b = d;
  }
  // borrow out of the 256-bit subtraction, less the carry word
  u64 borrow = (u64)(b >> 127);
  u64 keep_t = value_barrier(0 - (u64)(borrow > hi));  // t < m: keep t
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) r[i] = (t[i] & keep_t) | (s[i] & ~keep_t);
}

// One Montgomery step for p: adds q * p (q = the low word) to the five-word t and drops the low
// word. q * p0 + t0 = q * 2^64 and q * p1 + q = q * 2^32, so only q * p3 needs a multiply.
#define P256_REDUCE_STEP(t0, t1, t2, t3, t4)            \
  do {                                                  \
    const u64 q_ = t0;                                  \
    u128 c_ = (u128)t1 + (q_ << 32);                    \
    t0 = (u64)c_;                                       \
    c_ = (u128)t2 + (q_ >> 32) + (u64)(c_ >> 64);       \
    t1 = (u64)c_;                                       \
    c_ = (u128)t3 + (u128)q_ * kP[3] + (u64)(c_ >> 64); \
    t2 = (u64)c_;                                       \
    c_ = (u128)t4 + (u64)(c_ >> 64);                    \
    t3 = (u64)c_;                                       \
    t4 = (u64)(c_ >> 64);                               \
  } while (0)

// t (five words) += a * b (a four words, b one word).
#define P256_MUL_ADD_ROW(t0, t1, t2, t3, t4, a0, a1, a2, a3, b) \
  do {                                                          \
    u128 c_ = (u128)(a0) * (b) + t0;                            \
    t0 = (u64)c_;                                               \
    c_ = (u128)(a1) * (b) + t1 + (u64)(c_ >> 64);               \
    t1 = (u64)c_;                                               \
    c_ = (u128)(a2) * (b) + t2 + (u64)(c_ >> 64);               \
    t2 = (u64)c_;                                               \
    c_ = (u128)(a3) * (b) + t3 + (u64)(c_ >> 64);               \
    t3 = (u64)c_;                                               \
    t4 += (u64)(c_ >> 64);                                      \
  } while (0)

#if defined(P256_ADX_ASM)
// MULX/ADCX/ADOX form: the 512-bit product on two carry chains, then four reduction steps of the
// same shape as P256_REDUCE_STEP, then one masked subtraction of p (CMOV, no branch). The words
// of p come from immediates, not from memory: a load of a constant whose address matches a recent
// stack store in its low 12 bits waits for that store, which made whole runs half as fast
// depending on where the stack happened to lie.
//
// Reduction of t0..t7 (r8..r15; rbx holds p3 for the steps, then takes the carry word): four steps
// on the low half alone, each adding q p for q = the lowest word of a sliding four-word window (see
// P256_REDUCE_STEP) and keeping hi(q p3) plus the carry in q's register, so no carry chain is
// longer than four words and the window comes back to r8..r11 as u = (t0..t3 + Q p) / 2^256 <= p.
// Then u + t4..t7 < 2p less p unless that borrows (CMOV), stored through [out].
#define P256_ASM_RED_STEP(W0, W1, W2, W3) \
  "movq " W0 ", %%rdx\n\t"                \
  "mulxq %%rbx, %%rax, " W0 "\n\t"        \
  "movq %%rdx, %%rcx\n\t"                 \
  "shlq $32, %%rcx\n\t"                   \
  "shrq $32, %%rdx\n\t"                   \
  "addq %%rcx, " W1 "\n\t"                \
  "adcq %%rdx, " W2 "\n\t"                \
  "adcq %%rax, " W3 "\n\t"                \
  "adcq $0, " W0 "\n\t"

#define P256_ASM_REDUCE                                                                        \
  "movabsq $0xffffffff00000001, %%rbx\n\t" P256_ASM_RED_STEP("%%r8", "%%r9", "%%r10", "%%r11") \
      P256_ASM_RED_STEP("%%r9", "%%r10", "%%r11", "%%r8")                                      \
          P256_ASM_RED_STEP("%%r10", "%%r11", "%%r8", "%%r9") P256_ASM_RED_STEP(               \
              "%%r11", "%%r8", "%%r9", "%%r10") "xorl %%ebx, %%ebx\n\t"                        \
                                                "addq %%r12, %%r8\n\t"                         \
                                                "adcq %%r13, %%r9\n\t"                         \
                                                "adcq %%r14, %%r10\n\t"                        \
                                                "adcq %%r15, %%r11\n\t"                        \
                                                "adcq $0, %%rbx\n\t"                           \
                                                "movq %%r8, %%r12\n\t"                         \
                                                "movq %%r9, %%r13\n\t"                         \
                                                "movq %%r10, %%r14\n\t"                        \
                                                "movq %%r11, %%r15\n\t" P256_ASM_SUB_P_CMOV

// r12..r15 (carry word rbx) less p unless that borrows, in which case r8..r11 (the same value)
// is kept: the result lands in r12..r15. Loads eax = p1 and rcx = p3.
#define P256_ASM_SUB_P_CMOV                \
  "movl $0xffffffff, %%eax\n\t"            \
  "movabsq $0xffffffff00000001, %%rcx\n\t" \
  "subq $-1, %%r12\n\t"                    \
  "sbbq %%rax, %%r13\n\t"                  \
  "sbbq $0, %%r14\n\t"                     \
  "sbbq %%rcx, %%r15\n\t"                  \
  "sbbq $0, %%rbx\n\t"                     \
  "cmovcq %%r8, %%r12\n\t"                 \
  "cmovcq %%r9, %%r13\n\t"                 \
  "cmovcq %%r10, %%r14\n\t"                \
  "cmovcq %%r11, %%r15\n\t"

#define P256_ASM_STORE    \
  "movq %%r12, %[o0]\n\t" \
  "movq %%r13, %[o1]\n\t" \
  "movq %%r14, %[o2]\n\t" \
  "movq %%r15, %[o3]\n\t"

// What the point formulas do next with a product (x in r12..r15, fully reduced), done before it
// leaves the registers; every result is again fully reduced.
// 2x: the doubled value with its carry word, then the same masked subtraction of p.
#define P256_ASM_POST_DBL \
  "xorl %%ebx, %%ebx\n\t" \
  "addq %%r12, %%r12\n\t" \
  "adcq %%r13, %%r13\n\t" \
  "adcq %%r14, %%r14\n\t" \
  "adcq %%r15, %%r15\n\t" \
  "adcq $0, %%rbx\n\t"    \
  "movq %%r12, %%r8\n\t"  \
  "movq %%r13, %%r9\n\t"  \
  "movq %%r14, %%r10\n\t" \
  "movq %%r15, %%r11\n\t" P256_ASM_SUB_P_CMOV

// 3x = 2x mod p, plus x, mod p. The first reduction subtracts p and adds it back on a borrow
// (the registers are all taken by x, 2x and the constants).
#define P256_ASM_POST_TPL \
  "xorl %%ebx, %%ebx\n\t" \
  "movq %%r12, %%r8\n\t"  \
  "movq %%r13, %%r9\n\t"  \
  "movq %%r14, %%r10\n\t" \
  "movq %%r15, %%r11\n\t" \
  "addq %%r8, %%r8\n\t"   \
  "adcq %%r9, %%r9\n\t"   \
  "adcq %%r10, %%r10\n\t" \
  "adcq %%r11, %%r11\n\t" \
  "adcq $0, %%rbx\n\t"    \
  "subq $-1, %%r8\n\t"    \
  "sbbq %%rax, %%r9\n\t"  \
  "sbbq $0, %%r10\n\t"    \
  "sbbq %%rcx, %%r11\n\t" \
  "sbbq $0, %%rbx\n\t"    \
  "movq %%rbx, %%rdx\n\t" \
  "shrq $32, %%rdx\n\t"   \
  "andq %%rbx, %%rcx\n\t" \
  "addq %%rbx, %%r8\n\t"  \
  "adcq %%rdx, %%r9\n\t"  \
  "adcq $0, %%r10\n\t"    \
  "adcq %%rcx, %%r11\n\t" \
  "xorl %%ebx, %%ebx\n\t" \
  "addq %%r8, %%r12\n\t"  \
  "adcq %%r9, %%r13\n\t"  \
  "adcq %%r10, %%r14\n\t" \
  "adcq %%r11, %%r15\n\t" \
  "adcq $0, %%rbx\n\t"    \
  "movq %%r12, %%r8\n\t"  \
  "movq %%r13, %%r9\n\t"  \
  "movq %%r14, %%r10\n\t" \
  "movq %%r15, %%r11\n\t" P256_ASM_SUB_P_CMOV

// x - c: subtract, then add p masked by the borrow (p1 & mask = mask >> 32, p3 & mask = -p1 &
// mask).
#define P256_ASM_FIX_BORROW(T0, T1, T2, T3) \
  "sbbq %%rbx, %%rbx\n\t"                   \
  "movq %%rbx, %%rdx\n\t"                   \
  "shrq $32, %%rdx\n\t"                     \
  "movq %%rdx, %%rcx\n\t"                   \
  "negq %%rcx\n\t"                          \
  "addq %%rbx, " T0 "\n\t"                  \
  "adcq %%rdx, " T1 "\n\t"                  \
  "adcq $0, " T2 "\n\t"                     \
  "adcq %%rcx, " T3 "\n\t"

#define P256_ASM_POST_SUB \
  "subq %[c0], %%r12\n\t" \
  "sbbq %[c1], %%r13\n\t" \
  "sbbq %[c2], %%r14\n\t" \
  "sbbq %[c3], %%r15\n\t" P256_ASM_FIX_BORROW("%%r12", "%%r13", "%%r14", "%%r15")

// c - x, into r12..r15.
#define P256_ASM_POST_SUB_FROM                                                 \
  "movq %[c0], %%r8\n\t"                                                       \
  "movq %[c1], %%r9\n\t"                                                       \
  "movq %[c2], %%r10\n\t"                                                      \
  "movq %[c3], %%r11\n\t"                                                      \
  "subq %%r12, %%r8\n\t"                                                       \
  "sbbq %%r13, %%r9\n\t"                                                       \
  "sbbq %%r14, %%r10\n\t"                                                      \
  "sbbq %%r15, %%r11\n\t" P256_ASM_FIX_BORROW("%%r8", "%%r9", "%%r10",         \
                                              "%%r11") "movq %%r8, %%r12\n\t"  \
                                                       "movq %%r9, %%r13\n\t"  \
                                                       "movq %%r10, %%r14\n\t" \
                                                       "movq %%r11, %%r15\n\t"

// x / 2: add p when x is odd (mask from the low bit), then shift the 257-bit sum right by one.
#define P256_ASM_POST_HALF     \
  "movq %%r12, %%rbx\n\t"      \
  "andq $1, %%rbx\n\t"         \
  "negq %%rbx\n\t"             \
  "movq %%rbx, %%rdx\n\t"      \
  "shrq $32, %%rdx\n\t"        \
  "movq %%rdx, %%rcx\n\t"      \
  "negq %%rcx\n\t"             \
  "xorl %%eax, %%eax\n\t"      \
  "addq %%rbx, %%r12\n\t"      \
  "adcq %%rdx, %%r13\n\t"      \
  "adcq $0, %%r14\n\t"         \
  "adcq %%rcx, %%r15\n\t"      \
  "adcq $0, %%rax\n\t"         \
  "shrdq $1, %%r13, %%r12\n\t" \
  "shrdq $1, %%r14, %%r13\n\t" \
  "shrdq $1, %%r15, %%r14\n\t" \
  "shrdq $1, %%rax, %%r15\n\t"

#define P256_ASM_MUL_BODY                                 \
  "xorl %%ebx, %%ebx\n\t" /* Row 0: t0..t4 = a * b0. */   \
  "movq %[b0], %%rdx\n\t"                                 \
  "mulxq %[a0], %%r8, %%r9\n\t"                           \
  "mulxq %[a1], %%rax, %%r10\n\t"                         \
  "addq %%rax, %%r9\n\t"                                  \
  "mulxq %[a2], %%rax, %%r11\n\t"                         \
  "adcq %%rax, %%r10\n\t"                                 \
  "mulxq %[a3], %%rax, %%r12\n\t"                         \
  "adcq %%rax, %%r11\n\t"                                 \
  "adcq $0, %%r12\n\t" /* Row 1: t1..t5 += a * b1. */     \
  "movq %[b1], %%rdx\n\t"                                 \
  "xorl %%r13d, %%r13d\n\t"                               \
  "mulxq %[a0], %%rax, %%rcx\n\t"                         \
  "adcxq %%rax, %%r9\n\t"                                 \
  "adoxq %%rcx, %%r10\n\t"                                \
  "mulxq %[a1], %%rax, %%rcx\n\t"                         \
  "adcxq %%rax, %%r10\n\t"                                \
  "adoxq %%rcx, %%r11\n\t"                                \
  "mulxq %[a2], %%rax, %%rcx\n\t"                         \
  "adcxq %%rax, %%r11\n\t"                                \
  "adoxq %%rcx, %%r12\n\t"                                \
  "mulxq %[a3], %%rax, %%rcx\n\t"                         \
  "adcxq %%rax, %%r12\n\t"                                \
  "adoxq %%rcx, %%r13\n\t"                                \
  "adcxq %%rbx, %%r13\n\t" /* Row 2: t2..t6 += a * b2. */ \
  "movq %[b2], %%rdx\n\t"                                 \
  "xorl %%r14d, %%r14d\n\t"                               \
  "mulxq %[a0], %%rax, %%rcx\n\t"                         \
  "adcxq %%rax, %%r10\n\t"                                \
  "adoxq %%rcx, %%r11\n\t"                                \
  "mulxq %[a1], %%rax, %%rcx\n\t"                         \
  "adcxq %%rax, %%r11\n\t"                                \
  "adoxq %%rcx, %%r12\n\t"                                \
  "mulxq %[a2], %%rax, %%rcx\n\t"                         \
  "adcxq %%rax, %%r12\n\t"                                \
  "adoxq %%rcx, %%r13\n\t"                                \
  "mulxq %[a3], %%rax, %%rcx\n\t"                         \
  "adcxq %%rax, %%r13\n\t"                                \
  "adoxq %%rcx, %%r14\n\t"                                \
  "adcxq %%rbx, %%r14\n\t" /* Row 3: t3..t7 += a * b3. */ \
  "movq %[b3], %%rdx\n\t"                                 \
  "xorl %%r15d, %%r15d\n\t"                               \
  "mulxq %[a0], %%rax, %%rcx\n\t"                         \
  "adcxq %%rax, %%r11\n\t"                                \
  "adoxq %%rcx, %%r12\n\t"                                \
  "mulxq %[a1], %%rax, %%rcx\n\t"                         \
  "adcxq %%rax, %%r12\n\t"                                \
  "adoxq %%rcx, %%r13\n\t"                                \
  "mulxq %[a2], %%rax, %%rcx\n\t"                         \
  "adcxq %%rax, %%r13\n\t"                                \
  "adoxq %%rcx, %%r14\n\t"                                \
  "mulxq %[a3], %%rax, %%rcx\n\t"                         \
  "adcxq %%rax, %%r14\n\t"                                \
  "adoxq %%rcx, %%r15\n\t"                                \
  "adcxq %%rbx, %%r15\n\t"

#define P256_ASM_SQR_BODY                                                                         \
  "movq %[a0], %%rdx\n\t"                                                                         \
  "mulxq %[a1], %%r9, %%r10\n\t"  /* a0 a1 */                                                     \
  "mulxq %[a2], %%rax, %%r11\n\t" /* a0 a2 */                                                     \
  "addq %%rax, %%r10\n\t"                                                                         \
  "mulxq %[a3], %%rax, %%r12\n\t" /* a0 a3 */                                                     \
  "adcq %%rax, %%r11\n\t"                                                                         \
  "adcq $0, %%r12\n\t"                                                                            \
  "movq %[a1], %%rdx\n\t"                                                                         \
  "mulxq %[a2], %%rax, %%rcx\n\t" /* a1 a2 */                                                     \
  "mulxq %[a3], %%rbx, %%r13\n\t" /* a1 a3 */                                                     \
  "addq %%rax, %%r11\n\t"                                                                         \
  "adcq %%rcx, %%r12\n\t"                                                                         \
  "adcq $0, %%r13\n\t"                                                                            \
  "addq %%rbx, %%r12\n\t"                                                                         \
  "adcq $0, %%r13\n\t"                                                                            \
  "movq %[a2], %%rdx\n\t"                                                                         \
  "mulxq %[a3], %%rax, %%r14\n\t" /* a2 a3 */                                                     \
  "addq %%rax, %%r13\n\t"                                                                         \
  "adcq $0, %%r14\n\t" /* Double t1..t6 into t1..t7. */                                           \
  "xorl %%r15d, %%r15d\n\t"                                                                       \
  "addq %%r9, %%r9\n\t"                                                                           \
  "adcq %%r10, %%r10\n\t"                                                                         \
  "adcq %%r11, %%r11\n\t"                                                                         \
  "adcq %%r12, %%r12\n\t"                                                                         \
  "adcq %%r13, %%r13\n\t"                                                                         \
  "adcq %%r14, %%r14\n\t"                                                                         \
  "adcq $0, %%r15\n\t" /* Add the squares a_i^2 at words 2i, 2i + 1 (MULX and MOV leave the flags \
                          alone). */                                                              \
  "movq %[a0], %%rdx\n\t"                                                                         \
  "mulxq %%rdx, %%r8, %%rax\n\t"                                                                  \
  "addq %%rax, %%r9\n\t"                                                                          \
  "movq %[a1], %%rdx\n\t"                                                                         \
  "mulxq %%rdx, %%rax, %%rcx\n\t"                                                                 \
  "adcq %%rax, %%r10\n\t"                                                                         \
  "adcq %%rcx, %%r11\n\t"                                                                         \
  "movq %[a2], %%rdx\n\t"                                                                         \
  "mulxq %%rdx, %%rax, %%rcx\n\t"                                                                 \
  "adcq %%rax, %%r12\n\t"                                                                         \
  "adcq %%rcx, %%r13\n\t"                                                                         \
  "movq %[a3], %%rdx\n\t"                                                                         \
  "mulxq %%rdx, %%rax, %%rcx\n\t"                                                                 \
  "adcq %%rax, %%r14\n\t"                                                                         \
  "adcq %%rcx, %%r15\n\t"

// Operands word by word, as memory: stack temporaries are then addressed from the stack pointer
// directly, and the compiler knows exactly what each block reads and writes.
#define P256_ASM_OUT(r) \
  [o0] "=m"((r)->v[0]), [o1] "=m"((r)->v[1]), [o2] "=m"((r)->v[2]), [o3] "=m"((r)->v[3])
#define P256_ASM_IN(x, X) \
  [x##0] "m"((X)->v[0]), [x##1] "m"((X)->v[1]), [x##2] "m"((X)->v[2]), [x##3] "m"((X)->v[3])
#define P256_ASM_CLOBBERS \
  "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc"

#define P256_COMMA ,

// r = a b (Montgomery), then the step `P` on it: kDbl 2ab, kTpl 3ab, kSub ab - c, kSubFrom
// c - ab, kHalf ab / 2, all mod p. The product does not leave the registers in between. r is
// written last, so it may be any of the inputs.
#define P256_ASM_POSTS(BODY, IN)                                                             \
  if constexpr (P == Post::kNone) {                                                          \
    __asm__(BODY P256_ASM_REDUCE P256_ASM_STORE : P256_ASM_OUT(r) : IN : P256_ASM_CLOBBERS); \
  } else if constexpr (P == Post::kDbl) {                                                    \
    __asm__(BODY P256_ASM_REDUCE P256_ASM_POST_DBL P256_ASM_STORE                            \
            : P256_ASM_OUT(r)                                                                \
            : IN                                                                             \
            : P256_ASM_CLOBBERS);                                                            \
  } else if constexpr (P == Post::kTpl) {                                                    \
    __asm__(BODY P256_ASM_REDUCE P256_ASM_POST_TPL P256_ASM_STORE                            \
            : P256_ASM_OUT(r)                                                                \
            : IN                                                                             \
            : P256_ASM_CLOBBERS);                                                            \
  } else if constexpr (P == Post::kHalf) {                                                   \
    __asm__(BODY P256_ASM_REDUCE P256_ASM_POST_HALF P256_ASM_STORE                           \
            : P256_ASM_OUT(r)                                                                \
            : IN                                                                             \
            : P256_ASM_CLOBBERS);                                                            \
  } else if constexpr (P == Post::kSub) {                                                    \
    __asm__(BODY P256_ASM_REDUCE P256_ASM_POST_SUB P256_ASM_STORE                            \
            : P256_ASM_OUT(r)                                                                \
            : IN, P256_ASM_IN(c, C)                                                          \
            : P256_ASM_CLOBBERS);                                                            \
  } else {                                                                                   \
    __asm__(BODY P256_ASM_REDUCE P256_ASM_POST_SUB_FROM P256_ASM_STORE                       \
            : P256_ASM_OUT(r)                                                                \
            : IN, P256_ASM_IN(c, C)                                                          \
            : P256_ASM_CLOBBERS);                                                            \
  }

template <Post P = Post::kNone>
__attribute__((always_inline)) inline void fe_mul(Fe* r, const Fe* A, const Fe* B,
                                                  const Fe* C = nullptr) {
  P256_ASM_POSTS(P256_ASM_MUL_BODY, P256_ASM_IN(a, A) P256_COMMA P256_ASM_IN(b, B))
}

// Squaring: the six cross products once, doubled, plus the four squares (10 MULX), then the
// same reduction and step.
template <Post P = Post::kNone>
__attribute__((always_inline)) inline void fe_sqr(Fe* r, const Fe* A, const Fe* C = nullptr) {
  P256_ASM_POSTS(P256_ASM_SQR_BODY, P256_ASM_IN(a, A))
}

#else
__attribute__((noinline)) void fe_mul_plain(Fe* r, const Fe* A, const Fe* B) {
  const u64 a0 = A->v[0], a1 = A->v[1], a2 = A->v[2], a3 = A->v[3];
  const u64 b0 = B->v[0], b1 = B->v[1], b2 = B->v[2], b3 = B->v[3];
  u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  P256_MUL_ADD_ROW(t0, t1, t2, t3, t4, a0, a1, a2, a3, b0);
  P256_REDUCE_STEP(t0, t1, t2, t3, t4);
  P256_MUL_ADD_ROW(t0, t1, t2, t3, t4, a0, a1, a2, a3, b1);
  P256_REDUCE_STEP(t0, t1, t2, t3, t4);
  P256_MUL_ADD_ROW(t0, t1, t2, t3, t4, a0, a1, a2, a3, b2);
  P256_REDUCE_STEP(t0, t1, t2, t3, t4);
  P256_MUL_ADD_ROW(t0, t1, t2, t3, t4, a0, a1, a2, a3, b3);
  P256_REDUCE_STEP(t0, t1, t2, t3, t4);
  // t < 2p: subtract p once unless that borrows past the carry word.
  unsigned long long s0, s1, s2, s3, junk;
  unsigned char bo = _subborrow_u64(0, t0, kP[0], &s0);
  bo = _subborrow_u64(bo, t1, kP[1], &s1);
  bo = _subborrow_u64(bo, t2, kP[2], &s2);
  bo = _subborrow_u64(bo, t3, kP[3], &s3);
  bo = _subborrow_u64(bo, t4, 0, &junk);
  const u64 keep = value_barrier(0 - (u64)bo);
  r->v[0] = (t0 & keep) | (s0 & ~keep);
  r->v[1] = (t1 & keep) | (s1 & ~keep);
  r->v[2] = (t2 & keep) | (s2 & ~keep);
  r->v[3] = (t3 & keep) | (s3 & ~keep);
}

inline void fe_add(Fe* r, const Fe* a, const Fe* b);
inline void fe_sub(Fe* r, const Fe* a, const Fe* b);
inline void fe_div2(Fe* r, const Fe* a);

// r = a b, then the step P (see Post); the same results as the MULX form's fused steps.
template <Post P = Post::kNone>
inline void fe_mul(Fe* r, const Fe* a, const Fe* b, const Fe* c = nullptr) {
  if constexpr (P == Post::kNone) {
    fe_mul_plain(r, a, b);
  } else {
    Fe t;
    fe_mul_plain(&t, a, b);
    if constexpr (P == Post::kDbl) {
      fe_add(r, &t, &t);
    } else if constexpr (P == Post::kTpl) {
      Fe u;
      fe_add(&u, &t, &t);
      fe_add(r, &u, &t);
    } else if constexpr (P == Post::kSub) {
      fe_sub(r, &t, c);
    } else if constexpr (P == Post::kSubFrom) {
      fe_sub(r, c, &t);
    } else {
      fe_div2(r, &t);
    }
  }
}

template <Post P = Post::kNone>
inline void fe_sqr(Fe* r, const Fe* a, const Fe* c = nullptr) {
  fe_mul<P>(r, a, a, c);
}
#endif
inline void fe_sqr_n(Fe* r, const Fe* a, int n) {
  fe_sqr(r, a);
  for (int i = 1; i < n; i++) fe_sqr(r, r);
}

#if defined(P256_ADX_ASM)
// Addition and subtraction on one carry chain each, the correction chosen by CMOV or a mask.
__attribute__((always_inline)) inline void fe_add(Fe* r, const Fe* A, const Fe* B) {
  u64 t0, t1, t2, t3, s0, s1, s2, s3, c;
  __asm__("movq %[a0], %[t0]\n\t"
          "movq %[a1], %[t1]\n\t"
          "movq %[a2], %[t2]\n\t"
          "movq %[a3], %[t3]\n\t"
          "xorl %k[c], %k[c]\n\t"
          "addq %[b0], %[t0]\n\t"
          "adcq %[b1], %[t1]\n\t"
          "adcq %[b2], %[t2]\n\t"
          "adcq %[b3], %[t3]\n\t"
          "adcq $0, %[c]\n\t"
          "movq %[t0], %[s0]\n\t"
          "movq %[t1], %[s1]\n\t"
          "movq %[t2], %[s2]\n\t"
          "movq %[t3], %[s3]\n\t"
          "subq $-1, %[s0]\n\t"
          "sbbq %[p1], %[s1]\n\t"
          "sbbq $0, %[s2]\n\t"
          "sbbq %[p3], %[s3]\n\t"
          "sbbq $0, %[c]\n\t"
          "cmovcq %[t0], %[s0]\n\t"
          "cmovcq %[t1], %[s1]\n\t"
          "cmovcq %[t2], %[s2]\n\t"
          "cmovcq %[t3], %[s3]\n\t"
          "movq %[s0], %[o0]\n\t"
          "movq %[s1], %[o1]\n\t"
          "movq %[s2], %[o2]\n\t"
          "movq %[s3], %[o3]\n\t"
          : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [s0] "=&r"(s0),
            [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3), [c] "=&r"(c), P256_ASM_OUT(r)
          : P256_ASM_IN(a, A), P256_ASM_IN(b, B), [p1] "r"(kP[1]), [p3] "r"(kP[3])
          : "cc");
}

__attribute__((always_inline)) inline void fe_sub(Fe* r, const Fe* A, const Fe* B) {
  u64 t0, t1, t2, t3, m, m1, m3;
  __asm__("movq %[a0], %[t0]\n\t"
          "movq %[a1], %[t1]\n\t"
          "movq %[a2], %[t2]\n\t"
          "movq %[a3], %[t3]\n\t"
          "subq %[b0], %[t0]\n\t"
          "sbbq %[b1], %[t1]\n\t"
          "sbbq %[b2], %[t2]\n\t"
          "sbbq %[b3], %[t3]\n\t"
          "sbbq %[m], %[m]\n\t"     // all ones on borrow
          "movl %k[m], %k[m1]\n\t"  // p1 & m
          "movq %[p3], %[m3]\n\t"
          "andq %[m], %[m3]\n\t"
          "addq %[m], %[t0]\n\t"
          "adcq %[m1], %[t1]\n\t"
          "adcq $0, %[t2]\n\t"
          "adcq %[m3], %[t3]\n\t"
          "movq %[t0], %[o0]\n\t"
          "movq %[t1], %[o1]\n\t"
          "movq %[t2], %[o2]\n\t"
          "movq %[t3], %[o3]\n\t"
          : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [m] "=&r"(m),
            [m1] "=&r"(m1), [m3] "=&r"(m3), P256_ASM_OUT(r)
          : P256_ASM_IN(a, A), P256_ASM_IN(b, B), [p3] "r"(kP[3])
          : "cc");
}

#else
inline void fe_add(Fe* r, const Fe* a, const Fe* b) {
  unsigned long long t0, t1, t2, t3, s0, s1, s2, s3, junk;
  unsigned char c = _addcarry_u64(0, a->v[0], b->v[0], &t0);
  c = _addcarry_u64(c, a->v[1], b->v[1], &t1);
  c = _addcarry_u64(c, a->v[2], b->v[2], &t2);
  c = _addcarry_u64(c, a->v[3], b->v[3], &t3);
  unsigned char bo = _subborrow_u64(0, t0, kP[0], &s0);
  bo = _subborrow_u64(bo, t1, kP[1], &s1);
  bo = _subborrow_u64(bo, t2, kP[2], &s2);
  bo = _subborrow_u64(bo, t3, kP[3], &s3);
  bo = _subborrow_u64(bo, c, 0, &junk);
  const u64 keep = value_barrier(0 - (u64)bo);
  r->v[0] = (t0 & keep) | (s0 & ~keep);
  r->v[1] = (t1 & keep) | (s1 & ~keep);
  r->v[2] = (t2 & keep) | (s2 & ~keep);
  r->v[3] = (t3 & keep) | (s3 & ~keep);
}

inline void fe_sub(Fe* r, const Fe* a, const Fe* b) {
  unsigned long long t0, t1, t2, t3, u0, u1, u2, u3;
  unsigned char bo = _subborrow_u64(0, a->v[0], b->v[0], &t0);
  bo = _subborrow_u64(bo, a->v[1], b->v[1], &t1);
  bo = _subborrow_u64(bo, a->v[2], b->v[2], &t2);
  bo = _subborrow_u64(bo, a->v[3], b->v[3], &t3);
  const u64 mask = value_barrier(0 - (u64)bo);
  unsigned char c = _addcarry_u64(0, t0, kP[0] & mask, &u0);
  c = _addcarry_u64(c, t1, kP[1] & mask, &u1);
  c = _addcarry_u64(c, t2, kP[2] & mask, &u2);
  (void)_addcarry_u64(c, t3, kP[3] & mask, &u3);
  r->v[0] = u0;
  r->v[1] = u1;
  r->v[2] = u2;
  r->v[3] = u3;
}

#endif

inline void fe_neg(Fe* r, const Fe* a) {
  Fe z = {{0, 0, 0, 0}};
  fe_sub(r, &z, a);
}

inline u64 fe_nonzero_mask(const Fe* a) {
  u64 acc = a->v[0] | a->v[1] | a->v[2] | a->v[3];
  // p itself also stands for zero (values are kept below p, but be safe).
  u64 accp = (a->v[0] ^ kP[0]) | (a->v[1] ^ kP[1]) | (a->v[2] ^ kP[2]) | (a->v[3] ^ kP[3]);
  u64 z = ~acc & (acc - 1);
  u64 zp = ~accp & (accp - 1);
  return value_barrier(~(0 - ((z | zp) >> 63)));
}

// Word by word on purpose: the kernels store their results a word at a time, and a vector load
// of two such words waits for both stores to retire instead of taking them forwarded.
inline void fe_select(Fe* r, u64 mask, const Fe* a, const Fe* b) {
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) r->v[i] = value_barrier((a->v[i] & mask) | (b->v[i] & ~mask));
}

// z^(p - 2): 255 squarings and 12 multiplications.
inline void fe_inv(Fe* r, const Fe* z) {
  Fe x2, x3, x6, x12, x15, x30, x32, t;
  fe_sqr(&t, z);
  fe_mul(&x2, &t, z);
  fe_sqr(&t, &x2);
  fe_mul(&x3, &t, z);
  fe_sqr_n(&t, &x3, 3);
  fe_mul(&x6, &t, &x3);
  fe_sqr_n(&t, &x6, 6);
  fe_mul(&x12, &t, &x6);
  fe_sqr_n(&t, &x12, 3);
  fe_mul(&x15, &t, &x3);
  fe_sqr_n(&t, &x15, 15);
  fe_mul(&x30, &t, &x15);
  fe_sqr_n(&t, &x30, 2);
  fe_mul(&x32, &t, &x2);
  fe_sqr_n(&t, &x32, 32);
  fe_mul(&t, &t, z);
  fe_sqr_n(&t, &t, 128);
  fe_mul(&t, &t, &x32);
  fe_sqr_n(&t, &t, 32);
  fe_mul(&t, &t, &x32);
  fe_sqr_n(&t, &t, 30);
  fe_mul(&t, &t, &x30);
  fe_sqr_n(&t, &t, 2);
  fe_mul(r, &t, z);
}

// ---- Order arithmetic ------------------------------------------------------------------------

#if defined(P256_ADX_ASM)
// MULX/ADCX/ADOX form, word by word: after each row t += a * b_i, q = t0 n0 and t += q n clears
// the low word; the six-word accumulator rotates through its registers; then one masked
// subtraction of n. Same results as the C form below.
const u64 kN0Word = kN0;

// t (T0..T4) += a * b_i with the carry word T5 (zeroed here); rax, rcx, rdx are scratch.
#define P256_ASM_ORD_ROW(off, T0, T1, T2, T3, T4, T5) \
  "movq " off "(%[b]), %%rdx\n\t"                     \
  "xorl %k[" T5 "], %k[" T5 "]\n\t"                   \
  "mulxq 0(%[a]), %%rax, %%rcx\n\t"                   \
  "adcxq %%rax, %[" T0 "]\n\t"                        \
  "adoxq %%rcx, %[" T1 "]\n\t"                        \
  "mulxq 8(%[a]), %%rax, %%rcx\n\t"                   \
  "adcxq %%rax, %[" T1 "]\n\t"                        \
  "adoxq %%rcx, %[" T2 "]\n\t"                        \
  "mulxq 16(%[a]), %%rax, %%rcx\n\t"                  \
  "adcxq %%rax, %[" T2 "]\n\t"                        \
  "adoxq %%rcx, %[" T3 "]\n\t"                        \
  "mulxq 24(%[a]), %%rax, %%rcx\n\t"                  \
  "adcxq %%rax, %[" T3 "]\n\t"                        \
  "adoxq %%rcx, %[" T4 "]\n\t"                        \
  "movl $0, %%eax\n\t"                                \
  "adoxq %%rax, %[" T5 "]\n\t"                        \
  "adcxq %%rax, %[" T4 "]\n\t"                        \
  "adcxq %%rax, %[" T5 "]\n\t"

// q = T0 n0; t += q n, which clears T0 (the sum moves up into T1..T5).
#define P256_ASM_ORD_RED(T0, T1, T2, T3, T4, T5) \
  "movq %[" T0 "], %%rdx\n\t"                    \
  "imulq %[n0], %%rdx\n\t"                       \
  "xorl %%eax, %%eax\n\t"                        \
  "mulxq 0(%[n]), %%rax, %%rcx\n\t"              \
  "adcxq %%rax, %[" T0 "]\n\t"                   \
  "adoxq %%rcx, %[" T1 "]\n\t"                   \
  "mulxq 8(%[n]), %%rax, %%rcx\n\t"              \
  "adcxq %%rax, %[" T1 "]\n\t"                   \
  "adoxq %%rcx, %[" T2 "]\n\t"                   \
  "mulxq 16(%[n]), %%rax, %%rcx\n\t"             \
  "adcxq %%rax, %[" T2 "]\n\t"                   \
  "adoxq %%rcx, %[" T3 "]\n\t"                   \
  "mulxq 24(%[n]), %%rax, %%rcx\n\t"             \
  "adcxq %%rax, %[" T3 "]\n\t"                   \
  "adoxq %%rcx, %[" T4 "]\n\t"                   \
  "movl $0, %%eax\n\t"                           \
  "adoxq %%rax, %[" T5 "]\n\t"                   \
  "adcxq %%rax, %[" T4 "]\n\t"                   \
  "adcxq %%rax, %[" T5 "]\n\t"

__attribute__((noinline)) void ord_mul(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 t0, t1, t2, t3, t4, t5;
  __asm__(
      // Row 0: t0..t4 = a * b0.
      "movq 0(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %[t0], %[t1]\n\t"
      "mulxq 8(%[a]), %%rax, %[t2]\n\t"
      "addq %%rax, %[t1]\n\t"
      "mulxq 16(%[a]), %%rax, %[t3]\n\t"
      "adcq %%rax, %[t2]\n\t"
      "mulxq 24(%[a]), %%rax, %[t4]\n\t"
      "adcq %%rax, %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "xorl %k[t5], %k[t5]\n\t" P256_ASM_ORD_RED("t0", "t1", "t2", "t3", "t4", "t5")
          P256_ASM_ORD_ROW("8", "t1", "t2", "t3", "t4", "t5", "t0")
              P256_ASM_ORD_RED("t1", "t2", "t3", "t4", "t5", "t0")
                  P256_ASM_ORD_ROW("16", "t2", "t3", "t4", "t5", "t0", "t1")
                      P256_ASM_ORD_RED("t2", "t3", "t4", "t5", "t0", "t1")
                          P256_ASM_ORD_ROW("24", "t3", "t4", "t5", "t0", "t1", "t2")
                              P256_ASM_ORD_RED("t3", "t4", "t5", "t0", "t1", "t2")
      // t4, t5, t0, t1 (carry word t2) < 2n: subtract n unless that borrows.
      "movq %[t4], %%rax\n\t"
      "movq %[t5], %%rcx\n\t"
      "movq %[t0], %%rdx\n\t"
      "movq %[t1], %[t3]\n\t"
      "subq 0(%[n]), %%rax\n\t"
      "sbbq 8(%[n]), %%rcx\n\t"
      "sbbq 16(%[n]), %%rdx\n\t"
      "sbbq 24(%[n]), %[t3]\n\t"
      "sbbq $0, %[t2]\n\t"
      "cmovcq %[t4], %%rax\n\t"
      "cmovcq %[t5], %%rcx\n\t"
      "cmovcq %[t0], %%rdx\n\t"
      "cmovcq %[t1], %[t3]\n\t"
      "movq %%rax, 0(%[r])\n\t"
      "movq %%rcx, 8(%[r])\n\t"
      "movq %%rdx, 16(%[r])\n\t"
      "movq %[t3], 24(%[r])\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), "=m"(*(u64(*)[4])r)
      : [a] "r"(a), [b] "r"(b), [r] "r"(r), "m"(*(const u64(*)[4])a),
        "m"(*(const u64(*)[4])b), [n] "r"(kN), "m"(kN), [n0] "m"(kN0Word)
      : "rax", "rcx", "rdx", "cc");
}
#else
// Montgomery multiplication modulo n, straight-line: each step adds q n with q = t0 n0.
__attribute__((noinline)) void ord_mul(u64 r[4], const u64 a[4], const u64 b[4]) {
  const u64 a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
#define P256_ORD_STEP(bi)                                     \
  do {                                                        \
    P256_MUL_ADD_ROW(t0, t1, t2, t3, t4, a0, a1, a2, a3, bi); \
    const u64 q_ = t0 * kN0;                                  \
    u128 c_ = (u128)q_ * kN[0] + t0;                          \
    c_ = (u128)q_ * kN[1] + t1 + (u64)(c_ >> 64);             \
    t0 = (u64)c_;                                             \
    c_ = (u128)q_ * kN[2] + t2 + (u64)(c_ >> 64);             \
    t1 = (u64)c_;                                             \
    c_ = (u128)q_ * kN[3] + t3 + (u64)(c_ >> 64);             \
    t2 = (u64)c_;                                             \
    c_ = (u128)t4 + (u64)(c_ >> 64);                          \
    t3 = (u64)c_;                                             \
    t4 = (u64)(c_ >> 64);                                     \
  } while (0)
  P256_ORD_STEP(b[0]);
  P256_ORD_STEP(b[1]);
  P256_ORD_STEP(b[2]);
  P256_ORD_STEP(b[3]);
#undef P256_ORD_STEP
  const u64 t[4] = {t0, t1, t2, t3};
  reduce_once(r, t, t4, kN);
}
#endif

inline void ord_sqr_n(u64 r[4], const u64 a[4], int n) {
  ord_mul(r, a, a);
  for (int i = 1; i < n; i++) ord_mul(r, r, r);
}

// a^(n - 2) for a in Montgomery form (result in Montgomery form): a fixed addition chain over 14
// small powers, then 27 (squarings, multiplier) steps; constant time.
inline void ord_inv_mont(u64 r[4], const u64 a[4]) {
  u64 t[14][4];
  for (int i = 0; i < 4; i++) t[0][i] = a[i];
  ord_mul(t[1], t[0], t[0]);  // x^2
  ord_mul(t[2], t[1], t[0]);  // x^3
  ord_mul(t[3], t[2], t[1]);  // x^5
  ord_mul(t[4], t[3], t[1]);  // x^7
  ord_mul(t[5], t[3], t[3]);  // x^10
  ord_mul(t[6], t[5], t[3]);  // x^15
  ord_mul(t[7], t[5], t[5]);
  ord_mul(t[7], t[7], t[0]);   // x^21
  ord_mul(t[8], t[7], t[7]);   // x^42
  ord_mul(t[9], t[8], t[3]);   // x^47
  ord_mul(t[10], t[8], t[7]);  // x^63
  ord_sqr_n(t[11], t[10], 2);
  ord_mul(t[11], t[11], t[2]);  // x^(2^8 - 1)
  ord_sqr_n(t[12], t[11], 8);
  ord_mul(t[12], t[12], t[11]);  // x^(2^16 - 1)
  ord_sqr_n(t[13], t[12], 16);
  ord_mul(t[13], t[13], t[12]);  // x^(2^32 - 1)
  u64 out[4];
  ord_sqr_n(out, t[13], 64);
  ord_mul(out, out, t[13]);  // x^(2^96 - 2^64 + 2^32 - 1)
  static constexpr unsigned char kSteps[27][2] = {
      {32, 13}, {6, 9}, {5, 4},  {4, 2}, {5, 6}, {5, 7}, {4, 3}, {3, 3}, {3, 3},
      {5, 4},   {9, 9}, {6, 6},  {2, 0}, {5, 0}, {6, 6}, {5, 4}, {4, 4}, {5, 4},
      {5, 3},   {3, 2}, {10, 9}, {2, 2}, {5, 2}, {5, 2}, {3, 0}, {7, 7}, {6, 6}};
  for (const auto& step : kSteps) {
    ord_sqr_n(out, out, step[0]);
    ord_mul(out, out, t[step[1]]);
  }
  for (int i = 0; i < 4; i++) r[i] = out[i];
  __builtin_memset(t, 0, sizeof(t));
}

// ---- Points ----------------------------------------------------------------------------------

struct Point {
  Fe X, Y, Z;
};
// Affine point of the base table; all-zero stands for infinity.
struct Affine {
  Fe x, y;
};

// a / 2 mod p: add p when a is odd (masked), then shift the 257-bit sum right by one.
inline void fe_div2(Fe* r, const Fe* a) {
  const u64 mask = 0 - (a->v[0] & 1);
  unsigned long long t0, t1, t2, t3;
  unsigned char c = _addcarry_u64(0, a->v[0], kP[0] & mask, &t0);
  c = _addcarry_u64(c, a->v[1], kP[1] & mask, &t1);
  c = _addcarry_u64(c, a->v[2], kP[2] & mask, &t2);
  c = _addcarry_u64(c, a->v[3], kP[3] & mask, &t3);
  // Scalar stores (see fe_select).
  r->v[0] = value_barrier((t0 >> 1) | (t1 << 63));
  r->v[1] = value_barrier((t1 >> 1) | (t2 << 63));
  r->v[2] = value_barrier((t2 >> 1) | (t3 << 63));
  r->v[3] = value_barrier((t3 >> 1) | (static_cast<u64>(c) << 63));
}

// Doubling for a = -3 (4M + 4S, 11 additions): M = 3 (X - Z^2)(X + Z^2), S = 4 X Y^2,
// X3 = M^2 - 2 S, Y3 = M (S - X3) - 8 Y^4, Z3 = 2 Y Z. Infinity (Z = 0) stays infinity; r may be
// a.
// Each coordinate of r is written once its input counterparts are read for the last time, so no
// copies are needed when r is a.
inline void point_double(Point* r, const Point* a) {
  Fe s, zsqr, m, t;
  fe_add(&s, &a->Y, &a->Y);                 // 2Y
  fe_sqr(&zsqr, &a->Z);                     // Z^2
  fe_sqr(&s, &s);                           // 4Y^2
  fe_mul<Post::kDbl>(&r->Z, &a->Z, &a->Y);  // Z3 = 2YZ (last read of Y and Z)
  fe_add(&m, &a->X, &zsqr);                 // X + Z^2
  fe_sub(&zsqr, &a->X, &zsqr);              // X - Z^2
  fe_sqr<Post::kHalf>(&t, &s);              // 16Y^4 / 2 = 8Y^4
  fe_mul<Post::kTpl>(&m, &m, &zsqr);        // M = 3(X^2 - Z^4)
  fe_mul(&s, &s, &a->X);                    // S = 4XY^2 (last read of X)
  fe_add(&zsqr, &s, &s);                    // 2S
  fe_sqr<Post::kSub>(&r->X, &m, &zsqr);     // X3 = M^2 - 2S
  fe_sub(&s, &s, &r->X);
  fe_mul<Post::kSub>(&r->Y, &s, &m, &t);  // Y3 = M(S - X3) - 8Y^4
}

// Publishes only the fact that two finite inputs are equal (then the sum is a doubling).
inline bool declassify(u64 v) {
  ct::unpoison(&v, sizeof(v));
  return v != 0;
}

// All ones when a == b (constant time).
inline u64 eq_mask(u64 a, u64 b) {
  const u64 x = a ^ b;
  return value_barrier(0 - ((~x & (x - 1)) >> 63));
}

// add-2007-bl with infinity handled by masks; its only branch is on equal finite inputs.
inline void point_add(Point* out, const Point* a, const Point* b) {
  const u64 z1nz = fe_nonzero_mask(&a->Z), z2nz = fe_nonzero_mask(&b->Z);
  Fe z1z1, z2z2, u1, s1, h, r, i, j, v, t, t2, x3, y3, z3;
  fe_sqr(&z1z1, &a->Z);
  fe_sqr(&z2z2, &b->Z);
  fe_mul(&u1, &a->X, &z2z2);
  fe_mul(&t, &b->Z, &z2z2);
  fe_mul(&s1, &a->Y, &t);
  fe_mul(&t, &a->Z, &z1z1);
  fe_mul<Post::kSub>(&h, &b->X, &z1z1, &u1);  // H = U2 - U1
  fe_mul<Post::kSub>(&r, &b->Y, &t, &s1);     // R = S2 - S1
  const u64 xneq = fe_nonzero_mask(&h), yneq = fe_nonzero_mask(&r);
  if (declassify(~xneq & ~yneq & z1nz & z2nz)) {
    point_double(out, a);
    return;
  }
  fe_add(&r, &r, &r);
  fe_add(&i, &h, &h);
  fe_sqr(&i, &i);
  fe_mul(&j, &h, &i);
  fe_mul(&v, &u1, &i);
  fe_sqr<Post::kSub>(&x3, &r, &j);
  fe_sub(&x3, &x3, &v);
  fe_sub(&x3, &x3, &v);
  fe_sub(&t, &v, &x3);
  fe_mul<Post::kDbl>(&t2, &s1, &j);
  fe_mul<Post::kSub>(&y3, &r, &t, &t2);
  fe_add(&t, &a->Z, &b->Z);
  fe_sqr<Post::kSub>(&t, &t, &z1z1);
  fe_sub(&t, &t, &z2z2);
  fe_mul(&z3, &t, &h);
  fe_select(&x3, z1nz, &x3, &b->X);
  fe_select(&out->X, z2nz, &x3, &a->X);
  fe_select(&y3, z1nz, &y3, &b->Y);
  fe_select(&out->Y, z2nz, &y3, &a->Y);
  fe_select(&z3, z1nz, &z3, &b->Z);
  fe_select(&out->Z, z2nz, &z3, &a->Z);
}

// madd-2007-bl: a + (x2, y2, 1); the all-zero affine point is infinity.
inline void point_add_affine(Point* out, const Point* a, const Affine* b) {
  const u64 z1nz = fe_nonzero_mask(&a->Z);
  const u64 b_nz = fe_nonzero_mask(&b->x) | fe_nonzero_mask(&b->y);
  Fe z1z1, h, hh, i, j, r, v, t, t2, x3, y3, z3;
  fe_sqr(&z1z1, &a->Z);
  fe_mul(&t, &a->Z, &z1z1);
  fe_mul<Post::kSub>(&h, &b->x, &z1z1, &a->X);  // H = U2 - X1
  fe_mul<Post::kSub>(&r, &b->y, &t, &a->Y);     // R = S2 - Y1
  const u64 xneq = fe_nonzero_mask(&h), yneq = fe_nonzero_mask(&r);
  if (declassify(~xneq & ~yneq & z1nz & b_nz)) {
    point_double(out, a);
    return;
  }
  fe_sqr(&hh, &h);
  fe_add(&i, &hh, &hh);
  fe_add(&i, &i, &i);
  fe_mul(&j, &h, &i);
  fe_add(&r, &r, &r);
  fe_mul(&v, &a->X, &i);
  fe_sqr<Post::kSub>(&x3, &r, &j);
  fe_sub(&x3, &x3, &v);
  fe_sub(&x3, &x3, &v);
  fe_sub(&t, &v, &x3);
  fe_mul<Post::kDbl>(&t2, &a->Y, &j);
  fe_mul<Post::kSub>(&y3, &r, &t, &t2);
  fe_add(&t, &a->Z, &h);
  fe_sqr<Post::kSub>(&t, &t, &z1z1);
  fe_sub(&z3, &t, &hh);
  const Fe one = {{kOne[0], kOne[1], kOne[2], kOne[3]}};
  fe_select(&x3, z1nz, &x3, &b->x);
  fe_select(&out->X, b_nz, &x3, &a->X);
  fe_select(&y3, z1nz, &y3, &b->y);
  fe_select(&out->Y, b_nz, &y3, &a->Y);
  fe_select(&z3, z1nz, &z3, &one);
  fe_select(&out->Z, b_nz, &z3, &a->Z);
}

// ---- Constant-time table selection (every entry is read) ---------------------------------------

#if defined(P256_AVX2)
// AVX2 scans: 256-bit masks from a lane-wise compare of the running index with the wanted one.
// The upper register halves are cleared on the way out (vzeroupper).
inline void select_w5(Point* out, const Point table[16], u64 idx) {
  const __m256i want = _mm256_set1_epi64x(static_cast<long long>(idx));
  const __m256i one = _mm256_set1_epi64x(1);
  __m256i k = one;
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0;
  for (int i = 0; i < 16; i++) {
    const __m256i m = _mm256_cmpeq_epi64(k, want);
    const __m256i* e = reinterpret_cast<const __m256i*>(&table[i]);
    a0 = _mm256_or_si256(a0, _mm256_and_si256(_mm256_loadu_si256(e), m));
    a1 = _mm256_or_si256(a1, _mm256_and_si256(_mm256_loadu_si256(e + 1), m));
    a2 = _mm256_or_si256(a2, _mm256_and_si256(_mm256_loadu_si256(e + 2), m));
    k = _mm256_add_epi64(k, one);
  }
  __m256i* o = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(o, a0);
  _mm256_storeu_si256(o + 1, a1);
  _mm256_storeu_si256(o + 2, a2);
  _mm256_zeroupper();
}

inline void select_w7(Affine* out, const u64 (*row)[8], u64 idx) {
  const __m256i want = _mm256_set1_epi64x(static_cast<long long>(idx));
  const __m256i one = _mm256_set1_epi64x(1);
  __m256i k = one;
  __m256i a0 = _mm256_setzero_si256(), a1 = a0;
  for (int i = 0; i < 64; i++) {
    const __m256i m = _mm256_cmpeq_epi64(k, want);
    const __m256i* e = reinterpret_cast<const __m256i*>(row[i]);
    a0 = _mm256_or_si256(a0, _mm256_and_si256(_mm256_load_si256(e), m));
    a1 = _mm256_or_si256(a1, _mm256_and_si256(_mm256_load_si256(e + 1), m));
    k = _mm256_add_epi64(k, one);
  }
  __m256i* o = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(o, a0);
  _mm256_storeu_si256(o + 1, a1);
  _mm256_zeroupper();
}
#else
// SSE2 scans: the mask is built in a general register and broadcast.
inline void select_w5(Point* out, const Point table[16], u64 idx) {
  __m128i acc[6];
  for (auto& a : acc) a = _mm_setzero_si128();
  for (u64 k = 0; k < 16; k++) {
    const __m128i m = _mm_set1_epi64x(static_cast<long long>(eq_mask(k + 1, idx)));
    const __m128i* e = reinterpret_cast<const __m128i*>(&table[k]);
    for (int w = 0; w < 6; w++) {
      acc[w] = _mm_or_si128(acc[w], _mm_and_si128(_mm_loadu_si128(e + w), m));
    }
  }
  __m128i* o = reinterpret_cast<__m128i*>(out);
  for (int w = 0; w < 6; w++) _mm_storeu_si128(o + w, acc[w]);
}

inline void select_w7(Affine* out, const u64 (*row)[8], u64 idx) {
  __m128i acc[4];
  for (auto& a : acc) a = _mm_setzero_si128();
  for (u64 k = 0; k < 64; k++) {
    const __m128i m = _mm_set1_epi64x(static_cast<long long>(eq_mask(k + 1, idx)));
    const __m128i* e = reinterpret_cast<const __m128i*>(row[k]);
    for (int w = 0; w < 4; w++)
      acc[w] = _mm_or_si128(acc[w], _mm_and_si128(_mm_load_si128(e + w), m));
  }
  __m128i* o = reinterpret_cast<__m128i*>(out);
  for (int w = 0; w < 4; w++) _mm_storeu_si128(o + w, acc[w]);
}
#endif

// ---- Scalar multiplication ---------------------------------------------------------------------

// Booth recoding of a (w + 1)-bit window: digit in 0 .. 2^(w-1) and its sign (1 = negative).
inline void booth(u64 in, int w, u64* digit, u64* sign) {
  u64 s = ~((in >> w) - 1);
  u64 d = (u64{1} << (w + 1)) - in - 1;
  d = (d & s) | (in & ~s);
  d = (d >> 1) + (d & 1);
  *sign = s & 1;
  *digit = d;
}

// Bits [pos, pos + count) of the scalar (bit -1 and bits >= 256 read as zero).
inline u64 scalar_window(const u64 k[4], int pos, int count) {
  u64 out = 0;
  for (int b = 0; b < count; b++) {
    int i = pos + b;
    if (i < 0 || i >= 256) continue;  // public positions
    out |= ((k[i / 64] >> (i % 64)) & 1) << b;
  }
  return out;
}

inline void cond_negate_y(Fe* y, u64 sign) {
  Fe ny;
  fe_neg(&ny, y);
  fe_select(y, value_barrier(0 - sign), &ny, y);
}

// r = k * p: Booth windows of 5 bits over a 16-entry table, 255 doublings.
inline void mul(Point* r, const Point* p, const u64 k[4]) {
  Point table[16];
  table[0] = *p;
  for (int i = 1; i < 16; i++) {
    if (i & 1) {
      point_double(&table[i], &table[i / 2]);
    } else {
      point_add(&table[i], &table[i - 1], p);
    }
  }
  Point acc, t;
  __builtin_memset(&acc, 0, sizeof(acc));
  for (int win = 51; win >= 0; win--) {
    if (win != 51) {
      for (int d = 0; d < 5; d++) point_double(&acc, &acc);
    }
    u64 digit, sign;
    booth(scalar_window(k, 5 * win - 1, 6), 5, &digit, &sign);
    select_w5(&t, table, digit);
    cond_negate_y(&t.Y, sign);
    point_add(&acc, &acc, &t);
  }
  *r = acc;
  __builtin_memset(table, 0, sizeof(table));
  __builtin_memset(&t, 0, sizeof(t));
}

// r = k * G over the 37 x 64 affine table: Booth windows of 7 bits, no doublings.
inline void mul_base(Point* r, const u64 k[4], const u64 (*table)[64][8]) {
  Point acc;
  __builtin_memset(&acc, 0, sizeof(acc));
  Affine t;
  for (int win = 0; win < 37; win++) {
    u64 digit, sign;
    booth(scalar_window(k, 7 * win - 1, 8), 7, &digit, &sign);
    select_w7(&t, table[win], digit);
    cond_negate_y(&t.y, sign);
    point_add_affine(&acc, &acc, &t);
  }
  *r = acc;
  __builtin_memset(&t, 0, sizeof(t));
}

// r = g_k G + p_k P where g_k is public (signature verification): the base part takes the table
// entries by direct index and skips zero digits; the point part is the constant-time
// multiplication above; one full addition (which handles equal and opposite sums) joins them.
inline void mul_public(Point* r, const u64 g_k[4], const Point* p, const u64 p_k[4],
                       const u64 (*table)[64][8]) {
  Point acc;
  __builtin_memset(&acc, 0, sizeof(acc));
  for (int win = 0; win < 37; win++) {
    u64 digit, sign;
    booth(scalar_window(g_k, 7 * win - 1, 8), 7, &digit, &sign);
    if (digit == 0) continue;
    Affine t;
    __builtin_memcpy(&t, table[win][digit - 1], sizeof(t));
    if (sign) fe_neg(&t.y, &t.y);
    point_add_affine(&acc, &acc, &t);
  }
  Point tmp;
  mul(&tmp, p, p_k);
  point_add(r, &acc, &tmp);
}

// ---- Entry points of this variant (declared in p256.h)
// --------------------------------------------

void point_mul_base(u64 out[12], const u64 k[4]) {
  Point r;
  mul_base(&r, k, p256_base_table);
  __builtin_memcpy(out, &r, sizeof(r));
}

void point_mul(u64 out[12], const u64 p[12], const u64 k[4]) {
  Point in, r;
  __builtin_memcpy(&in, p, sizeof(in));
  mul(&r, &in, k);
  __builtin_memcpy(out, &r, sizeof(r));
}

void points_mul_public(u64 out[12], const u64 g_k[4], const u64 p[12], const u64 p_k[4]) {
  Point in, r;
  __builtin_memcpy(&in, p, sizeof(in));
  mul_public(&r, g_k, &in, p_k, p256_base_table);
  __builtin_memcpy(out, &r, sizeof(r));
}

void felem_mul(u64 r[4], const u64 a[4], const u64 b[4]) {
  Fe x, y, z;
  __builtin_memcpy(&x, a, sizeof(x));
  __builtin_memcpy(&y, b, sizeof(y));
  fe_mul(&z, &x, &y);
  __builtin_memcpy(r, &z, sizeof(z));
}

void felem_sqr(u64 r[4], const u64 a[4]) {
  Fe x, z;
  __builtin_memcpy(&x, a, sizeof(x));
  fe_sqr(&z, &x);
  __builtin_memcpy(r, &z, sizeof(z));
}

void felem_mul_step(u64 r[4], const u64 a[4], const u64 b[4], const u64 c[4], int step) {
  Fe x, y, z, w;
  __builtin_memcpy(&x, a, sizeof(x));
  __builtin_memcpy(&y, b != nullptr ? b : a, sizeof(y));
  __builtin_memcpy(&w, c, sizeof(w));
  auto run = [&]<Post P>() {
    if (b == nullptr) {
      fe_sqr<P>(&z, &x, &w);
    } else {
      fe_mul<P>(&z, &x, &y, &w);
    }
  };
  switch (step) {
    case 1:
      run.template operator()<Post::kDbl>();
      break;
    case 2:
      run.template operator()<Post::kTpl>();
      break;
    case 3:
      run.template operator()<Post::kSub>();
      break;
    case 4:
      run.template operator()<Post::kSubFrom>();
      break;
    case 5:
      run.template operator()<Post::kHalf>();
      break;
    default:
      run.template operator()<Post::kNone>();
      break;
  }
  __builtin_memcpy(r, &z, sizeof(z));
}

void scalar_mul_mont(u64 r[4], const u64 a[4], const u64 b[4]) { ord_mul(r, a, b); }

void felem_inv(u64 r[4], const u64 a[4]) {
  Fe in, out;
  __builtin_memcpy(&in, a, sizeof(in));
  fe_inv(&out, &in);
  __builtin_memcpy(r, &out, sizeof(out));
}

void scalar_inv_mont(u64 r[4], const u64 a[4]) { ord_inv_mont(r, a); }

}  // namespace crypto::P256_NS
