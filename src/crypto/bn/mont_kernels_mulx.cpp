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

// Eight-row blocks. A block adds eight rows m_r * x (r = 0..7; x = n in the reduction, x = a in
// the squaring) into t at the block's position. The rows walk x in chunks of eight words; the
// eight words of t the rows change next stay in r8..r15, a window that slides one word per row
// (row r of a chunk uses the registers rotated by r). Each product is one MULX plus one ADCX (low
// half) and one ADOX (high half): the two carry chains of a row run side by side. At the start
// of every further chunk the window holds the previous chunk's carries and meets the eight words
// of t it covers on one ADC chain, whose carry waits in the block record. After the last chunk the
// window also takes the previous block's carry, which lands on the first word of this block's
// last merge (no word in between is read before then), and is stored; this block's carry waits in
// the record for the next block, the last block's becomes the top word t[2 num]. Nothing branches
// on, or addresses by, the operands.
//
// Block record (rcx): words 0..7 the block's multipliers, 8 k0, 9 zero, 10 the chunk carry (0 or
// all ones), 11 the end of x, 12 the block carry (0 to 2).
#define BN_R8 "%%r8"
#define BN_R9 "%%r9"
#define BN_R10 "%%r10"
#define BN_R11 "%%r11"
#define BN_R12 "%%r12"
#define BN_R13 "%%r13"
#define BN_R14 "%%r14"
#define BN_R15 "%%r15"
// One product x_j * rdx: low half into PJ on the CF chain, high half into PJ1 on the OF chain.
#define BN_MP(OFF, PJ, PJ1)   \
  "mulxq " OFF                \
  "(%%rsi), %%rax, %%rbx\n\t" \
  "adcxq %%rax, " PJ          \
  "\n\t"                      \
  "adoxq %%rbx, " PJ1 "\n\t"
// The chunk's last product: its high half becomes the new top word of the window (the register
// the row's lowest word has left), and both chains end there.
#define BN_MLAST(P7, P0)        \
  "mulxq 56(%%rsi), %%rax, " P0 \
  "\n\t"                        \
  "adcxq %%rax, " P7            \
  "\n\t"                        \
  "adoxq 72(%%rcx), " P0        \
  "\n\t"                        \
  "adcxq 72(%%rcx), " P0 "\n\t"
// A full row of a chunk: multiplier r from the record, lowest window word final and stored.
#define BN_ROW(P0, P1, P2, P3, P4, P5, P6, P7, OFF)                                               \
  "movq " OFF                                                                                     \
  "(%%rcx), %%rdx\n\t"                                                                            \
  "xorl %%eax, %%eax\n\t" BN_MP("0", P0, P1) "movq " P0 ", " OFF "(%%rdi)\n\t" BN_MP("8", P1, P2) \
      BN_MP("16", P2, P3) BN_MP("24", P3, P4) BN_MP("32", P4, P5) BN_MP("40", P5, P6)             \
          BN_MP("48", P6, P7) BN_MLAST(P7, P0)
// A reduction row of a block's first chunk: m = lowest window word times k0, kept in the record;
// the lowest word becomes zero and is dropped.
#define BN_ROW_M(P0, P1, P2, P3, P4, P5, P6, P7, OFF)                                 \
  "movq " P0                                                                          \
  ", %%rdx\n\t"                                                                       \
  "imulq 64(%%rcx), %%rdx\n\t"                                                        \
  "movq %%rdx, " OFF                                                                  \
  "(%%rcx)\n\t"                                                                       \
  "xorl %%eax, %%eax\n\t" BN_MP("0", P0, P1) BN_MP("8", P1, P2) BN_MP("16", P2, P3)   \
      BN_MP("24", P3, P4) BN_MP("32", P4, P5) BN_MP("40", P5, P6) BN_MP("48", P6, P7) \
          BN_MLAST(P7, P0)
// Eight full rows (the registers come back to their places).
#define BN_CHUNK_ROWS                                                        \
  BN_ROW(BN_R8, BN_R9, BN_R10, BN_R11, BN_R12, BN_R13, BN_R14, BN_R15, "0")  \
  BN_ROW(BN_R9, BN_R10, BN_R11, BN_R12, BN_R13, BN_R14, BN_R15, BN_R8, "8")  \
  BN_ROW(BN_R10, BN_R11, BN_R12, BN_R13, BN_R14, BN_R15, BN_R8, BN_R9, "16") \
  BN_ROW(BN_R11, BN_R12, BN_R13, BN_R14, BN_R15, BN_R8, BN_R9, BN_R10, "24") \
  BN_ROW(BN_R12, BN_R13, BN_R14, BN_R15, BN_R8, BN_R9, BN_R10, BN_R11, "32") \
  BN_ROW(BN_R13, BN_R14, BN_R15, BN_R8, BN_R9, BN_R10, BN_R11, BN_R12, "40") \
  BN_ROW(BN_R14, BN_R15, BN_R8, BN_R9, BN_R10, BN_R11, BN_R12, BN_R13, "48") \
  BN_ROW(BN_R15, BN_R8, BN_R9, BN_R10, BN_R11, BN_R12, BN_R13, BN_R14, "56")
// The further chunks and the last merge (shared by squaring and reduction).
#define BN_BLOCK_TAIL         \
  "movq $0, 80(%%rcx)\n\t"    \
  "1:\n\t"                    \
  "leaq 64(%%rsi), %%rsi\n\t" \
  "leaq 64(%%rdi), %%rdi\n\t" \
  "btq $0, 80(%%rcx)\n\t"     \
  "adcq 0(%%rdi), %%r8\n\t"   \
  "adcq 8(%%rdi), %%r9\n\t"   \
  "adcq 16(%%rdi), %%r10\n\t" \
  "adcq 24(%%rdi), %%r11\n\t" \
  "adcq 32(%%rdi), %%r12\n\t" \
  "adcq 40(%%rdi), %%r13\n\t" \
  "adcq 48(%%rdi), %%r14\n\t" \
  "adcq 56(%%rdi), %%r15\n\t" \
  "sbbq %%rax, %%rax\n\t"     \
  "movq %%rax, 80(%%rcx)\n\t" \
  "cmpq 88(%%rcx), %%rsi\n\t" \
  "jae 2f\n\t" BN_CHUNK_ROWS  \
  "jmp 1b\n\t"                \
  "2:\n\t"                    \
  "movq 96(%%rcx), %%rax\n\t" \
  "addq %%rax, %%r8\n\t"      \
  "adcq $0, %%r9\n\t"         \
  "adcq $0, %%r10\n\t"        \
  "adcq $0, %%r11\n\t"        \
  "adcq $0, %%r12\n\t"        \
  "adcq $0, %%r13\n\t"        \
  "adcq $0, %%r14\n\t"        \
  "adcq $0, %%r15\n\t"        \
  "movl $0, %%eax\n\t"        \
  "adcq $0, %%rax\n\t"        \
  "subq 80(%%rcx), %%rax\n\t" \
  "movq %%rax, 96(%%rcx)\n\t" \
  "movq %%r8, 0(%%rdi)\n\t"   \
  "movq %%r9, 8(%%rdi)\n\t"   \
  "movq %%r10, 16(%%rdi)\n\t" \
  "movq %%r11, 24(%%rdi)\n\t" \
  "movq %%r12, 32(%%rdi)\n\t" \
  "movq %%r13, 40(%%rdi)\n\t" \
  "movq %%r14, 48(%%rdi)\n\t" \
  "movq %%r15, 56(%%rdi)\n\t"
#define BN_LOAD_WINDOW        \
  "movq 0(%%rdi), %%r8\n\t"   \
  "movq 8(%%rdi), %%r9\n\t"   \
  "movq 16(%%rdi), %%r10\n\t" \
  "movq 24(%%rdi), %%r11\n\t" \
  "movq 32(%%rdi), %%r12\n\t" \
  "movq 40(%%rdi), %%r13\n\t" \
  "movq 48(%%rdi), %%r14\n\t" \
  "movq 56(%%rdi), %%r15\n\t"

struct BlockRecord {
  BN_ULONG mult[8];
  BN_ULONG k0;
  BN_ULONG zero;
  BN_ULONG carry;
  const BN_ULONG* x_end;
  BN_ULONG pending;  // the previous block's carry into the word above its last merge (0 to 2)
  BN_ULONG unused;
};
static_assert(sizeof(BlockRecord) == 112);

// The block's multipliers are secret words: zeroed with four 16-byte stores, which the compiler
// must keep.
inline void wipe_multipliers(BlockRecord* rec) {
  const __m128i zero = _mm_setzero_si128();
  auto* m = reinterpret_cast<__m128i*>(rec->mult);
  _mm_storeu_si128(m, zero);
  _mm_storeu_si128(m + 1, zero);
  _mm_storeu_si128(m + 2, zero);
  _mm_storeu_si128(m + 3, zero);
  __asm__ volatile("" : : "r"(rec) : "memory");
}

// Reduction block: t[8b ..] += sum of m_r n 2^(64 r), m_r chosen to clear t[8b + r].
BN_TARGET_MULX void mont_reduce_block(BlockRecord* rec, BN_ULONG* tb, const BN_ULONG* np) {
  __asm__ volatile(
      BN_LOAD_WINDOW BN_ROW_M(BN_R8, BN_R9, BN_R10, BN_R11, BN_R12, BN_R13, BN_R14, BN_R15, "0")
          BN_ROW_M(BN_R9, BN_R10, BN_R11, BN_R12, BN_R13, BN_R14, BN_R15, BN_R8, "8") BN_ROW_M(
              BN_R10, BN_R11, BN_R12, BN_R13, BN_R14, BN_R15, BN_R8, BN_R9,
              "16") BN_ROW_M(BN_R11, BN_R12, BN_R13, BN_R14, BN_R15, BN_R8, BN_R9, BN_R10, "24")
              BN_ROW_M(BN_R12, BN_R13, BN_R14, BN_R15, BN_R8, BN_R9, BN_R10, BN_R11, "32") BN_ROW_M(
                  BN_R13, BN_R14, BN_R15, BN_R8, BN_R9, BN_R10, BN_R11, BN_R12, "40")
                  BN_ROW_M(BN_R14, BN_R15, BN_R8, BN_R9, BN_R10, BN_R11, BN_R12, BN_R13, "48")
                      BN_ROW_M(BN_R15, BN_R8, BN_R9, BN_R10, BN_R11, BN_R12, BN_R13, BN_R14, "56")
                          BN_BLOCK_TAIL
      : "+c"(rec), "+D"(tb), "+S"(np)
      :
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

// Cross-product block: rows a_(8b + r) a[8b + r + 1 ..] into t[16b + r ..]; the first chunk is
// the triangle above the diagonal (row r takes the words after its own).
BN_TARGET_MULX void sqr_cross_block(BlockRecord* rec, BN_ULONG* tb, const BN_ULONG* ab) {
  __asm__ volatile(
      BN_LOAD_WINDOW
      // row 0: products 1..7
      "movq 0(%%rcx), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "movq %%r8, 0(%%rdi)\n\t" BN_MP("8", BN_R9, BN_R10) BN_MP("16", BN_R10, BN_R11)
          BN_MP("24", BN_R11, BN_R12) BN_MP("32", BN_R12, BN_R13) BN_MP("40", BN_R13, BN_R14)
              BN_MP("48", BN_R14, BN_R15) BN_MLAST(BN_R15, BN_R8)
      // row 1: products 2..7 (window r9..r8)
      "movq 8(%%rcx), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "movq %%r9, 8(%%rdi)\n\t" BN_MP("16", BN_R11, BN_R12) BN_MP("24", BN_R12, BN_R13)
          BN_MP("32", BN_R13, BN_R14) BN_MP("40", BN_R14, BN_R15) BN_MP("48", BN_R15, BN_R8)
              BN_MLAST(BN_R8, BN_R9)
      // row 2: products 3..7 (window r10..r9)
      "movq 16(%%rcx), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "movq %%r10, 16(%%rdi)\n\t" BN_MP("24", BN_R13, BN_R14) BN_MP("32", BN_R14, BN_R15)
          BN_MP("40", BN_R15, BN_R8) BN_MP("48", BN_R8, BN_R9) BN_MLAST(BN_R9, BN_R10)
      // row 3: products 4..7 (window r11..r10)
      "movq 24(%%rcx), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "movq %%r11, 24(%%rdi)\n\t" BN_MP("32", BN_R15, BN_R8) BN_MP("40", BN_R8, BN_R9)
          BN_MP("48", BN_R9, BN_R10) BN_MLAST(BN_R10, BN_R11)
      // row 4: products 5..7 (window r12..r11)
      "movq 32(%%rcx), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "movq %%r12, 32(%%rdi)\n\t" BN_MP("40", BN_R9, BN_R10) BN_MP("48", BN_R10, BN_R11)
          BN_MLAST(BN_R11, BN_R12)
      // row 5: products 6..7 (window r13..r12)
      "movq 40(%%rcx), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "movq %%r13, 40(%%rdi)\n\t" BN_MP("48", BN_R11, BN_R12) BN_MLAST(BN_R12, BN_R13)
      // row 6: product 7 (window r14..r13)
      "movq 48(%%rcx), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "movq %%r14, 48(%%rdi)\n\t" BN_MLAST(BN_R13, BN_R14)
      // row 7: no product; the window's new top word is zero
      "movq %%r15, 56(%%rdi)\n\t"
      "xorl %%r15d, %%r15d\n\t" BN_BLOCK_TAIL
      : "+c"(rec), "+D"(tb), "+S"(ab)
      :
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

// One outer pass of the MULX product: t = (t + a b_i + m n) / 2^64 with m = (t_0 + a_0 b_i) k0,
// over the words four at a time. Per four words, the row a b_i adds the words of t straight from
// memory (ADCX joins each low half to the previous high half, ADOX adds the word of t), leaving
// the four sums in registers; the row m n then adds into them on its own two chains, and the four
// words go back one word lower. Each row's chains end in its pending high word (r13 for a b_i, r14
// for m n), which the same row takes up at the next four words, so the two rows meet t in one
// pass. Record behind t (rbx = t + num): t[num] the top word, then b_i, k0 and a zero word. rcx
// runs from -num to 0; no branch or address depends on the values. The pass is a macro shared by
// the product with b from memory and the one with b gathered from the power table; after the
// last four words, the old t[num] plus both pending words go one word lower, the carry above it.
// a_(j..j+3) b_i + t_(j..j+3) + r13 into r8..r11, the carry word into r13.
#define BN_4X_ROW_A                           \
  "mulxq 0(%%rsi,%%rcx,8), %%r8, %%r12\n\t"   \
  "adcxq %%r13, %%r8\n\t"                     \
  "adoxq 0(%%rbx,%%rcx,8), %%r8\n\t"          \
  "mulxq 8(%%rsi,%%rcx,8), %%r9, %%r13\n\t"   \
  "adcxq %%r12, %%r9\n\t"                     \
  "adoxq 8(%%rbx,%%rcx,8), %%r9\n\t"          \
  "mulxq 16(%%rsi,%%rcx,8), %%r10, %%r12\n\t" \
  "adcxq %%r13, %%r10\n\t"                    \
  "adoxq 16(%%rbx,%%rcx,8), %%r10\n\t"        \
  "mulxq 24(%%rsi,%%rcx,8), %%r11, %%r13\n\t" \
  "adcxq %%r12, %%r11\n\t"                    \
  "adoxq 24(%%rbx,%%rcx,8), %%r11\n\t"        \
  "adcxq 24(%%rbx), %%r13\n\t"                \
  "adoxq 24(%%rbx), %%r13\n\t"
// n_(j..j+3) m + r14 added into r8..r11, the carry word into r14.
#define BN_4X_ROW_N                           \
  "mulxq 0(%%rdi,%%rcx,8), %%rax, %%r12\n\t"  \
  "adcxq %%r14, %%rax\n\t"                    \
  "adoxq %%rax, %%r8\n\t"                     \
  "mulxq 8(%%rdi,%%rcx,8), %%rax, %%r14\n\t"  \
  "adcxq %%r12, %%rax\n\t"                    \
  "adoxq %%rax, %%r9\n\t"                     \
  "mulxq 16(%%rdi,%%rcx,8), %%rax, %%r12\n\t" \
  "adcxq %%r14, %%rax\n\t"                    \
  "adoxq %%rax, %%r10\n\t"                    \
  "mulxq 24(%%rdi,%%rcx,8), %%rax, %%r14\n\t" \
  "adcxq %%r12, %%rax\n\t"                    \
  "adoxq %%rax, %%r11\n\t"                    \
  "adcxq 24(%%rbx), %%r14\n\t"                \
  "adoxq 24(%%rbx), %%r14\n\t"
#define BN_4X_PASS                                                                          \
  /* First four words: no pending words; m from the lowest sum, which then becomes zero. */ \
  "xorl %%r13d, %%r13d\n\t"                                                                 \
  "xorl %%r14d, %%r14d\n\t"                                                                 \
  "movq 8(%%rbx), %%rdx\n\t" BN_4X_ROW_A                                                    \
  "movq %%r8, %%r15\n\t"                                                                    \
  "imulq 16(%%rbx), %%r15\n\t"                                                              \
  "movq %%r15, %%rdx\n\t"                                                                   \
  "xorl %%eax, %%eax\n\t" BN_4X_ROW_N                                                       \
  "movq %%r9, 0(%%rbx,%%rcx,8)\n\t"                                                         \
  "movq %%r10, 8(%%rbx,%%rcx,8)\n\t"                                                        \
  "movq %%r11, 16(%%rbx,%%rcx,8)\n\t"                                                       \
  "addq $4, %%rcx\n\t"                                                                      \
  "1:\n\t"                                                                                  \
  "movq 8(%%rbx), %%rdx\n\t"                                                                \
  "xorl %%eax, %%eax\n\t" BN_4X_ROW_A                                                       \
  "movq %%r15, %%rdx\n\t"                                                                   \
  "xorl %%eax, %%eax\n\t" BN_4X_ROW_N                                                       \
  "movq %%r8, -8(%%rbx,%%rcx,8)\n\t"                                                        \
  "movq %%r9, 0(%%rbx,%%rcx,8)\n\t"                                                         \
  "movq %%r10, 8(%%rbx,%%rcx,8)\n\t"                                                        \
  "movq %%r11, 16(%%rbx,%%rcx,8)\n\t"                                                       \
  "addq $4, %%rcx\n\t"                                                                      \
  "jnz 1b\n\t"                                                                              \
  "xorl %%edx, %%edx\n\t"                                                                   \
  "addq %%r13, %%r14\n\t"                                                                   \
  "adcq $0, %%rdx\n\t"                                                                      \
  "addq 0(%%rbx), %%r14\n\t"                                                                \
  "adcq $0, %%rdx\n\t"                                                                      \
  "movq %%r14, -8(%%rbx)\n\t"                                                               \
  "movq %%rdx, 0(%%rbx)\n\t"
BN_TARGET_MULX void mont_mul_pass_mulx(BN_ULONG* t_end, const BN_ULONG* a_end,
                                       const BN_ULONG* n_end, long long neg_num) {
  __asm__ volatile(BN_4X_PASS
                   : "+c"(neg_num)
                   : "b"(t_end), "S"(a_end), "D"(n_end)
                   : "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
                     "memory");
}

// Record of the gathered product, behind t (rbx = t + num), in 64-bit words: 0 the top word, 1
// b_i, 2 k0, 3 zero, 4 the table row of the next pass, 5 the passes left, 6 -num; from byte 64 the
// 16 masks of the gather (64-byte aligned, as t is).
struct GatherRecord {
  BN_ULONG top, b, k0, zero;
  const BN_ULONG* row;
  BN_ULONG passes_left;
  long long neg_num;
  BN_ULONG unused;
  __m128i masks[16];
};
static_assert(sizeof(GatherRecord) == 64 + 256);
inline constexpr size_t kGatherRecordWords = sizeof(GatherRecord) / sizeof(BN_ULONG);

// All num outer passes of the MULX 4-way product with b taken from the power table: at outer pass
// i, word i of the entry is gathered from row i (every 16-byte piece of the 256-byte row ANDed
// with its mask, the pieces ORed, the two halves folded) and the pass runs over t. The outer loop
// stays in the one assembly block, its state in the record.
BN_TARGET_MULX void mont_mul_table_passes_mulx(BN_ULONG* t_end, const BN_ULONG* a_end,
                                               const BN_ULONG* n_end) {
#define BN_GATHER_PIECE(K, ACC) \
  "movdqu " #K                  \
  "*16(%%rax), %%xmm2\n\t"      \
  "pand 64+" #K                 \
  "*16(%%rbx), %%xmm2\n\t"      \
  "por %%xmm2, " ACC "\n\t"
  __asm__ volatile(
      "0:\n\t"
      "movq 32(%%rbx), %%rax\n\t"
      "movdqu 0(%%rax), %%xmm0\n\t"
      "pand 64(%%rbx), %%xmm0\n\t"
      "movdqu 16(%%rax), %%xmm1\n\t"
      "pand 80(%%rbx), %%xmm1\n\t" BN_GATHER_PIECE(2, "%%xmm0") BN_GATHER_PIECE(3, "%%xmm1")
          BN_GATHER_PIECE(4, "%%xmm0") BN_GATHER_PIECE(5, "%%xmm1") BN_GATHER_PIECE(6, "%%xmm0")
              BN_GATHER_PIECE(7, "%%xmm1") BN_GATHER_PIECE(8, "%%xmm0") BN_GATHER_PIECE(9, "%%xmm1")
                  BN_GATHER_PIECE(10, "%%xmm0") BN_GATHER_PIECE(11, "%%xmm1")
                      BN_GATHER_PIECE(12, "%%xmm0") BN_GATHER_PIECE(13, "%%xmm1")
                          BN_GATHER_PIECE(14, "%%xmm0") BN_GATHER_PIECE(15, "%%xmm1")
      "por %%xmm1, %%xmm0\n\t"
      "pshufd $0x4e, %%xmm0, %%xmm1\n\t"
      "por %%xmm1, %%xmm0\n\t"
      "movq %%xmm0, 8(%%rbx)\n\t"
      "addq $256, 32(%%rbx)\n\t"
      "movq 48(%%rbx), %%rcx\n\t" BN_4X_PASS
      "decq 40(%%rbx)\n\t"
      "jnz 0b\n\t"
      :
      : "b"(t_end), "S"(a_end), "D"(n_end)
      : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "xmm0", "xmm1",
        "xmm2", "cc", "memory");
#undef BN_GATHER_PIECE
}

// The almost reduction of the MULX forms: rp = t + ((2^(64 num) - n) AND mask) mod 2^(64 num),
// four words per step (num a multiple of 4). The masked words of 2^(64 num) - n (n's low word
// negated, the others complemented with ANDN) are formed before each step's add-with-carry chain,
// since ANDN clears the carry flag; the chain's carry waits in rbx between steps, so the loop
// control may change the flags. rcx runs from -num to 0; no branch or address depends on the
// values.
BN_TARGET_MULX void mont_almost_reduce_andn(BN_ULONG* rp, const BN_ULONG* t, BN_ULONG mask,
                                            const BN_ULONG* np, size_t num) {
#define BN_AR_COMP(J, R)            \
  "movq " #J "*8(%[n],%%rcx,8), " R \
  "\n\t"                            \
  "andnq %[mask], " R ", " R "\n\t"
#define BN_AR_ADD(OP, J, R)        \
  OP " " #J "*8(%[t],%%rcx,8), " R \
     "\n\t"                        \
     "movq " R ", " #J "*8(%[r],%%rcx,8)\n\t"
  long long i = -static_cast<long long>(num);
  __asm__ volatile(
      // First step: the low word negated, then masked; the chain starts with ADD.
      "movq (%[n],%%rcx,8), %%rax\n\t"
      "negq %%rax\n\t"
      "andq %[mask], %%rax\n\t" BN_AR_COMP(1, "%%rdx") BN_AR_COMP(2, "%%r8") BN_AR_COMP(3, "%%r9")
          BN_AR_ADD("addq", 0, "%%rax") BN_AR_ADD("adcq", 1, "%%rdx") BN_AR_ADD("adcq", 2, "%%r8")
              BN_AR_ADD("adcq", 3, "%%r9")
      "sbbq %%rbx, %%rbx\n\t"
      "addq $4, %%rcx\n\t"
      "jz 2f\n\t"
      "1:\n\t" BN_AR_COMP(0, "%%rax") BN_AR_COMP(1, "%%rdx") BN_AR_COMP(2, "%%r8")
          BN_AR_COMP(3, "%%r9")
      "btq $0, %%rbx\n\t" BN_AR_ADD("adcq", 0, "%%rax") BN_AR_ADD("adcq", 1, "%%rdx")
          BN_AR_ADD("adcq", 2, "%%r8") BN_AR_ADD("adcq", 3, "%%r9")
      "sbbq %%rbx, %%rbx\n\t"
      "addq $4, %%rcx\n\t"
      "jnz 1b\n\t"
      "2:\n\t"
      : "+c"(i)
      : [r] "r"(rp + num), [t] "r"(t + num), [n] "r"(np + num), [mask] "r"(mask)
      : "rax", "rbx", "rdx", "r8", "r9", "cc", "memory");
#undef BN_AR_COMP
#undef BN_AR_ADD
}

}  // namespace

BN_TARGET_MULX int bn_mont_mul_words_4x_mulx(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp,
                                             const BN_ULONG* np, const BN_ULONG* k0, size_t num) {
  // t: num words, the top word, then the pass's b_i, k0 and a zero word.
  alignas(128) BN_ULONG buf[kMontMaxWords + 4 + internal::kMontApartWords];
  BN_ULONG* t = internal::mont_place_apart(buf, ap);
  for (size_t j = 0; j <= num; j++) t[j] = 0;
  t[num + 2] = k0[0];
  t[num + 3] = 0;
  for (size_t i = 0; i < num; i++) {
    t[num + 1] = bp[i];
    mont_mul_pass_mulx(t + num, ap + num, np + num, -static_cast<long long>(num));
  }
  internal::mont_final_select_wipe(rp, t, t[num], np, num, nullptr);
  internal::bn_cleanse(t + num, 4 * sizeof(BN_ULONG));
  return 1;
}

namespace internal {

BN_TARGET_MULX void bn_mont_mul_table_entry_mulx(BN_ULONG* rp, const BN_ULONG* ap,
                                                 const BN_ULONG* table, const BN_ULONG* np,
                                                 BN_ULONG k0, size_t num, size_t power) {
  // The MULX 4-way form with word i of the entry gathered from row i at outer pass i, then the
  // almost reduction.
  alignas(128) BN_ULONG buf[kMontMaxWords + kGatherRecordWords + kMontApartWords];
  BN_ULONG* t = mont_place_apart(buf, rp);
  for (size_t j = 0; j < num; j++) t[j] = 0;
  auto* rec = reinterpret_cast<GatherRecord*>(t + num);
  rec->top = 0;
  rec->k0 = k0;
  rec->zero = 0;
  rec->row = table;
  rec->passes_left = num;
  rec->neg_num = -static_cast<long long>(num);
  bn_power_table_masks(rec->masks, power);
  mont_mul_table_passes_mulx(t + num, ap + num, np + num);
  mont_almost_reduce_andn(rp, t, mont_almost_mask(rec->top, t[num - 1], np[num - 1]), np, num);
  // The temporary and the record (the gathered word and the masks) are wiped.
  bn_cleanse(t, (num + kGatherRecordWords) * sizeof(BN_ULONG));
}

BN_TARGET_MULX void bn_sqr_words_mulx(BN_ULONG* r, const BN_ULONG* a, size_t num) {
  for (size_t i = 0; i <= 2 * num; i++) r[i] = 0;
  // Cross products a_i * a_j (i < j) once, eight rows a block. The record's fields are set one by
  // one: the tail writes the chunk carry before reading it, and k0 and the spare word are unused.
  BlockRecord rec;
  rec.zero = 0;
  rec.pending = 0;
  rec.x_end = a + num;
  for (size_t b = 0; b < num / 8; b++) {
    for (size_t k = 0; k < 8; k++) rec.mult[k] = a[8 * b + k];
    sqr_cross_block(&rec, r + 16 * b, a + 8 * b);
  }
  r[2 * num] = rec.pending;  // zero: the cross products fit 2 num words
  wipe_multipliers(&rec);
  // Double on the CF chain (ADCX of a word with itself shifts the previous word's top bit in)
  // while the squares a_i^2 go in on the OF chain, four words of a (eight of r) per pass. The loop
  // control (LEA, JRCXZ, JMP) leaves both flags alone; the doubled sum plus the squares fits
  // 2 num words, so both chains end clear.
#define BN_DBL(J)                 \
  "movq " #J                      \
  "*8(%[a]), %%rdx\n\t"           \
  "movq " #J                      \
  "*16(%[r]), %%r8\n\t"           \
  "movq " #J                      \
  "*16+8(%[r]), %%r9\n\t"         \
  "mulxq %%rdx, %%rax, %%rdx\n\t" \
  "adcxq %%r8, %%r8\n\t"          \
  "adcxq %%r9, %%r9\n\t"          \
  "adoxq %%rax, %%r8\n\t"         \
  "adoxq %%rdx, %%r9\n\t"         \
  "movq %%r8, " #J                \
  "*16(%[r])\n\t"                 \
  "movq %%r9, " #J "*16+8(%[r])\n\t"
  size_t count = num / 4;
  __asm__ volatile(
      "xorl %%eax, %%eax\n\t"
      "1:\n\t" BN_DBL(0) BN_DBL(1) BN_DBL(2) BN_DBL(3)
      "leaq 32(%[a]), %[a]\n\t"
      "leaq 64(%[r]), %[r]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      : [a] "+r"(a), [r] "+r"(r), "+c"(count)
      :
      : "rax", "rdx", "r8", "r9", "cc", "memory");
#undef BN_DBL
}

BN_TARGET_MULX void bn_mont_reduce_words_mulx(BN_ULONG* rp, BN_ULONG* t, const BN_ULONG* np,
                                              BN_ULONG k0, size_t num, bool almost) {
  // Eight Montgomery factors per block; t[2 num] takes the top carry.
  BlockRecord rec;
  rec.k0 = k0;
  rec.zero = 0;
  rec.pending = 0;
  rec.x_end = np + num;
  for (size_t b = 0; b < num / 8; b++) {
    mont_reduce_block(&rec, t + 8 * b, np);
  }
  t[2 * num] = rec.pending;
  wipe_multipliers(&rec);
  if (almost) {
    // The fixed-window squarings: n subtracted exactly when the reduction carried out of the top.
    // The caller wipes t once after its five squarings.
    mont_almost_reduce_andn(rp, t + num, 0 - t[2 * num], np, num);
  } else {
    mont_final_select_wipe(rp, t + num, t[2 * num], np, num, t);
    t[2 * num] = 0;
  }
}

// The five squarings of the fixed-window step with the MULX 8-way core, each followed by the
// subtraction of n masked by its top carry: rp = ap^(2^5) in Montgomery form, almost reduced. t
// (2 num + 1 words) is left for the caller to wipe. One call, with the pieces inlined.
__attribute__((flatten)) BN_TARGET_MULX void bn_mont_sqr5_words_mulx(
    BN_ULONG* rp, const BN_ULONG* ap, BN_ULONG* t, const BN_ULONG* np, BN_ULONG k0, size_t num) {
  const BN_ULONG* in = ap;
  for (int i = 0; i < 5; i++) {
    bn_sqr_words_mulx(t, in, num);
    bn_mont_reduce_words_mulx(rp, t, np, k0, num, true);
    in = rp;
  }
}

}  // namespace internal
}  // namespace crypto
