// The vector-register test of the ring-3 program (selector 53): the widest
// register file the processor and the kernel's XSAVE set-up allow is filled
// with a pattern and transformed in step with a copy in memory, yielding
// between the steps; any difference is a register the kernel lost or mixed
// up with another process's across a switch, a migration or fork.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

// Finds the widest usable vector level (1 for 16 XMM, 2 for 16 YMM, 3 for 32 ZMM registers), seeds
// a reference image at REF and loads it into the registers. Each round then yields, applies the
// same chained addition to the registers and to the image, yields again, dumps the registers to
// DUMP and counts the words that differ. u_vec_put, u_vec_take and u_vec_calc pick the routines
// for the level, and u_vec_calc_ref is the memory twin of every add. With FORK the registers are
// also compared in parent and child right after a fork, and the exit code sums all differences
// capped at CAP.
constexpr u64 REF = DATA_PAGE, DUMP = DATA_PAGE + 0x800;
constexpr u64 ROUNDS = 64, CAP = 250;
constexpr u64 NOVEC = 0x100, FORK = 0x200;

u64* words_at(u64 a) { return reinterpret_cast<u64*>(a); }

}  // namespace

// Runs CPUID with the leaf in EAX and the subleaf in ECX and returns EBX; u_cpuid_c returns ECX
// the same way.
u64 u_cpuid_b(u64 leaf, u64 sub) {
    u32 a = static_cast<u32>(leaf), b, c = static_cast<u32>(sub), d;
    asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    return b;
}

u64 u_cpuid_c(u64 leaf, u64 sub) {
    u32 a = static_cast<u32>(leaf), b, c = static_cast<u32>(sub), d;
    asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    return c;
}

u64 u_xgetbv0() {
    u32 lo, hi;
    // XGETBV with ECX 0 reads XCR0, the register states the operating system has enabled for
    // XSAVE.
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<u64>(hi) << 32) | lo;
}

u64 u_vec_width() {
    u64 c1 = u_cpuid_c(1, 0);
    // CPUID leaf 1 ECX bit 27 is OSXSAVE; without it XGETBV cannot be used, so this test has to
    // come before u_xgetbv0.
    if ((c1 & (1ull << 27)) == 0) return 1;
    u64 xcr0 = u_xgetbv0();
    // AVX needs ECX bit 28, and XCR0 bits 1 and 2 (SSE and AVX state) both enabled.
    if ((c1 & (1ull << 28)) == 0 || (xcr0 & 6) != 6) return 1;
    // Level 3 also needs XCR0 bits 5 to 7 (the opmask and upper ZMM states) and CPUID leaf 7 EBX
    // bit 16, AVX-512F.
    if ((xcr0 & 0xE0) == 0xE0 && (u_cpuid_b(7, 0) & (1ull << 16)) != 0) return 3;
    return 2;
}

// Level 3 has 32 registers of 8 lanes, level 2 has 16 of 4 and level 1 has 16 of 2; each lane is a
// 64-bit word.
u64 u_vec_regs(u64 level) { return level == 3 ? 32 : 16; }
u64 u_vec_lanes(u64 level) { return level == 3 ? 8 : level == 2 ? 4 : 2; }

// The register routines name every register themselves; the program is
// built without vector code, so the compiler never holds a value in them.
void u_xmm_put(u64 a) {
    asm volatile(
        "movdqu 0x00(%0),%%xmm0\nmovdqu 0x10(%0),%%xmm1\nmovdqu 0x20(%0),%%xmm2\nmovdqu 0x30(%0),%%xmm3\n"
        "movdqu 0x40(%0),%%xmm4\nmovdqu 0x50(%0),%%xmm5\nmovdqu 0x60(%0),%%xmm6\nmovdqu 0x70(%0),%%xmm7\n"
        "movdqu 0x80(%0),%%xmm8\nmovdqu 0x90(%0),%%xmm9\nmovdqu 0xa0(%0),%%xmm10\nmovdqu 0xb0(%0),%%xmm11\n"
        "movdqu 0xc0(%0),%%xmm12\nmovdqu 0xd0(%0),%%xmm13\nmovdqu 0xe0(%0),%%xmm14\nmovdqu 0xf0(%0),%%xmm15\n"
        :
        : "r"(a)
        : "memory");
}

void u_xmm_take(u64 a) {
    asm volatile(
        "movdqu %%xmm0,0x00(%0)\nmovdqu %%xmm1,0x10(%0)\nmovdqu %%xmm2,0x20(%0)\nmovdqu %%xmm3,0x30(%0)\n"
        "movdqu %%xmm4,0x40(%0)\nmovdqu %%xmm5,0x50(%0)\nmovdqu %%xmm6,0x60(%0)\nmovdqu %%xmm7,0x70(%0)\n"
        "movdqu %%xmm8,0x80(%0)\nmovdqu %%xmm9,0x90(%0)\nmovdqu %%xmm10,0xa0(%0)\nmovdqu %%xmm11,0xb0(%0)\n"
        "movdqu %%xmm12,0xc0(%0)\nmovdqu %%xmm13,0xd0(%0)\nmovdqu %%xmm14,0xe0(%0)\nmovdqu %%xmm15,0xf0(%0)\n"
        :
        : "r"(a)
        : "memory");
}

// Register i becomes i plus i+1 for i from 0 to 14 in ascending order, so each addition still
// reads the old value of the next register; xmm15 keeps its value.
void u_xmm_add() {
    asm volatile(
        "paddq %%xmm1,%%xmm0\npaddq %%xmm2,%%xmm1\npaddq %%xmm3,%%xmm2\npaddq %%xmm4,%%xmm3\n"
        "paddq %%xmm5,%%xmm4\npaddq %%xmm6,%%xmm5\npaddq %%xmm7,%%xmm6\npaddq %%xmm8,%%xmm7\n"
        "paddq %%xmm9,%%xmm8\npaddq %%xmm10,%%xmm9\npaddq %%xmm11,%%xmm10\npaddq %%xmm12,%%xmm11\n"
        "paddq %%xmm13,%%xmm12\npaddq %%xmm14,%%xmm13\npaddq %%xmm15,%%xmm14\n" ::
            : "memory");
}

void u_ymm_put(u64 a) {
    asm volatile(
        "vmovdqu 0x000(%0),%%ymm0\nvmovdqu 0x020(%0),%%ymm1\nvmovdqu 0x040(%0),%%ymm2\nvmovdqu 0x060(%0),%%ymm3\n"
        "vmovdqu 0x080(%0),%%ymm4\nvmovdqu 0x0a0(%0),%%ymm5\nvmovdqu 0x0c0(%0),%%ymm6\nvmovdqu 0x0e0(%0),%%ymm7\n"
        "vmovdqu 0x100(%0),%%ymm8\nvmovdqu 0x120(%0),%%ymm9\nvmovdqu 0x140(%0),%%ymm10\nvmovdqu 0x160(%0),%%ymm11\n"
        "vmovdqu 0x180(%0),%%ymm12\nvmovdqu 0x1a0(%0),%%ymm13\nvmovdqu 0x1c0(%0),%%ymm14\nvmovdqu 0x1e0(%0),%%ymm15\n"
        :
        : "r"(a)
        : "memory");
}

void u_ymm_take(u64 a) {
    asm volatile(
        "vmovdqu %%ymm0,0x000(%0)\nvmovdqu %%ymm1,0x020(%0)\nvmovdqu %%ymm2,0x040(%0)\nvmovdqu %%ymm3,0x060(%0)\n"
        "vmovdqu %%ymm4,0x080(%0)\nvmovdqu %%ymm5,0x0a0(%0)\nvmovdqu %%ymm6,0x0c0(%0)\nvmovdqu %%ymm7,0x0e0(%0)\n"
        "vmovdqu %%ymm8,0x100(%0)\nvmovdqu %%ymm9,0x120(%0)\nvmovdqu %%ymm10,0x140(%0)\nvmovdqu %%ymm11,0x160(%0)\n"
        "vmovdqu %%ymm12,0x180(%0)\nvmovdqu %%ymm13,0x1a0(%0)\nvmovdqu %%ymm14,0x1c0(%0)\nvmovdqu %%ymm15,0x1e0(%0)\n"
        :
        : "r"(a)
        : "memory");
}

// 256-bit integer addition needs AVX2, which AVX alone does not promise: the
// sum is formed in memory and loaded back, between the same two yields.
void u_ymm_add() {
    // 64 words hold the 16 YMM registers of 32 bytes each.
    u64 scratch[64];
    u64 a = reinterpret_cast<u64>(scratch);
    u_ymm_take(a);
    u_vec_calc_ref(a, 16, 4);
    u_ymm_put(a);
}

void u_zmm_put(u64 a) {
    asm volatile(
        "vmovdqu64 0x000(%0),%%zmm0\nvmovdqu64 0x040(%0),%%zmm1\nvmovdqu64 0x080(%0),%%zmm2\nvmovdqu64 0x0c0(%0),%%zmm3\n"
        "vmovdqu64 0x100(%0),%%zmm4\nvmovdqu64 0x140(%0),%%zmm5\nvmovdqu64 0x180(%0),%%zmm6\nvmovdqu64 0x1c0(%0),%%zmm7\n"
        "vmovdqu64 0x200(%0),%%zmm8\nvmovdqu64 0x240(%0),%%zmm9\nvmovdqu64 0x280(%0),%%zmm10\nvmovdqu64 0x2c0(%0),%%zmm11\n"
        "vmovdqu64 0x300(%0),%%zmm12\nvmovdqu64 0x340(%0),%%zmm13\nvmovdqu64 0x380(%0),%%zmm14\nvmovdqu64 0x3c0(%0),%%zmm15\n"
        "vmovdqu64 0x400(%0),%%zmm16\nvmovdqu64 0x440(%0),%%zmm17\nvmovdqu64 0x480(%0),%%zmm18\nvmovdqu64 0x4c0(%0),%%zmm19\n"
        "vmovdqu64 0x500(%0),%%zmm20\nvmovdqu64 0x540(%0),%%zmm21\nvmovdqu64 0x580(%0),%%zmm22\nvmovdqu64 0x5c0(%0),%%zmm23\n"
        "vmovdqu64 0x600(%0),%%zmm24\nvmovdqu64 0x640(%0),%%zmm25\nvmovdqu64 0x680(%0),%%zmm26\nvmovdqu64 0x6c0(%0),%%zmm27\n"
        "vmovdqu64 0x700(%0),%%zmm28\nvmovdqu64 0x740(%0),%%zmm29\nvmovdqu64 0x780(%0),%%zmm30\nvmovdqu64 0x7c0(%0),%%zmm31\n"
        :
        : "r"(a)
        : "memory");
}

void u_zmm_take(u64 a) {
    asm volatile(
        "vmovdqu64 %%zmm0,0x000(%0)\nvmovdqu64 %%zmm1,0x040(%0)\nvmovdqu64 %%zmm2,0x080(%0)\nvmovdqu64 %%zmm3,0x0c0(%0)\n"
        "vmovdqu64 %%zmm4,0x100(%0)\nvmovdqu64 %%zmm5,0x140(%0)\nvmovdqu64 %%zmm6,0x180(%0)\nvmovdqu64 %%zmm7,0x1c0(%0)\n"
        "vmovdqu64 %%zmm8,0x200(%0)\nvmovdqu64 %%zmm9,0x240(%0)\nvmovdqu64 %%zmm10,0x280(%0)\nvmovdqu64 %%zmm11,0x2c0(%0)\n"
        "vmovdqu64 %%zmm12,0x300(%0)\nvmovdqu64 %%zmm13,0x340(%0)\nvmovdqu64 %%zmm14,0x380(%0)\nvmovdqu64 %%zmm15,0x3c0(%0)\n"
        "vmovdqu64 %%zmm16,0x400(%0)\nvmovdqu64 %%zmm17,0x440(%0)\nvmovdqu64 %%zmm18,0x480(%0)\nvmovdqu64 %%zmm19,0x4c0(%0)\n"
        "vmovdqu64 %%zmm20,0x500(%0)\nvmovdqu64 %%zmm21,0x540(%0)\nvmovdqu64 %%zmm22,0x580(%0)\nvmovdqu64 %%zmm23,0x5c0(%0)\n"
        "vmovdqu64 %%zmm24,0x600(%0)\nvmovdqu64 %%zmm25,0x640(%0)\nvmovdqu64 %%zmm26,0x680(%0)\nvmovdqu64 %%zmm27,0x6c0(%0)\n"
        "vmovdqu64 %%zmm28,0x700(%0)\nvmovdqu64 %%zmm29,0x740(%0)\nvmovdqu64 %%zmm30,0x780(%0)\nvmovdqu64 %%zmm31,0x7c0(%0)\n"
        :
        : "r"(a)
        : "memory");
}

// The same ascending chain over 32 registers; zmm31 keeps its value.
void u_zmm_add() {
    asm volatile(
        "vpaddq %%zmm1,%%zmm0,%%zmm0\nvpaddq %%zmm2,%%zmm1,%%zmm1\nvpaddq %%zmm3,%%zmm2,%%zmm2\n"
        "vpaddq %%zmm4,%%zmm3,%%zmm3\nvpaddq %%zmm5,%%zmm4,%%zmm4\nvpaddq %%zmm6,%%zmm5,%%zmm5\n"
        "vpaddq %%zmm7,%%zmm6,%%zmm6\nvpaddq %%zmm8,%%zmm7,%%zmm7\nvpaddq %%zmm9,%%zmm8,%%zmm8\n"
        "vpaddq %%zmm10,%%zmm9,%%zmm9\nvpaddq %%zmm11,%%zmm10,%%zmm10\nvpaddq %%zmm12,%%zmm11,%%zmm11\n"
        "vpaddq %%zmm13,%%zmm12,%%zmm12\nvpaddq %%zmm14,%%zmm13,%%zmm13\nvpaddq %%zmm15,%%zmm14,%%zmm14\n"
        "vpaddq %%zmm16,%%zmm15,%%zmm15\nvpaddq %%zmm17,%%zmm16,%%zmm16\nvpaddq %%zmm18,%%zmm17,%%zmm17\n"
        "vpaddq %%zmm19,%%zmm18,%%zmm18\nvpaddq %%zmm20,%%zmm19,%%zmm19\nvpaddq %%zmm21,%%zmm20,%%zmm20\n"
        "vpaddq %%zmm22,%%zmm21,%%zmm21\nvpaddq %%zmm23,%%zmm22,%%zmm22\nvpaddq %%zmm24,%%zmm23,%%zmm23\n"
        "vpaddq %%zmm25,%%zmm24,%%zmm24\nvpaddq %%zmm26,%%zmm25,%%zmm25\nvpaddq %%zmm27,%%zmm26,%%zmm26\n"
        "vpaddq %%zmm28,%%zmm27,%%zmm27\nvpaddq %%zmm29,%%zmm28,%%zmm28\nvpaddq %%zmm30,%%zmm29,%%zmm29\n"
        "vpaddq %%zmm31,%%zmm30,%%zmm30\n" ::
            : "memory");
}

void u_vec_put(u64 level, u64 a) {
    if (level == 3) u_zmm_put(a);
    else if (level == 2) u_ymm_put(a);
    else u_xmm_put(a);
}

void u_vec_take(u64 level, u64 a) {
    if (level == 3) u_zmm_take(a);
    else if (level == 2) u_ymm_take(a);
    else u_xmm_take(a);
}

void u_vec_calc(u64 level) {
    if (level == 3) u_zmm_add();
    else if (level == 2) u_ymm_add();
    else u_xmm_add();
}

// Additions wrap on purpose: the same wrapping sum as the registers form, done
// with an exclusive-or carry chain so the checked arithmetic never trips.
u64 u_vec_wrap_add(u64 a, u64 b) {
    // Example with a = 3, b = 1: carry 2 and a 2; carry 4 and a 0; carry 0 and a 4, so the sum is
    // 4. A carry out of bit 63 is shifted away, so the sum wraps modulo 2^64.
    while (b != 0) {
        u64 carry = (a & b) << 1;
        a ^= b;
        b = carry;
    }
    return a;
}

void u_vec_calc_ref(u64 a, u64 regs, u64 lanes) {
    volatile u64* w = words_at(a);
    // Ascending r matches the register chain: w[r] is updated from w[r + 1] before w[r + 1]
    // changes, and the last register's lanes stay fixed. Lane l of register r sits at r * lanes +
    // l, the same layout that put and take use.
    for (u64 r = 0; r + 1 < regs; ++r)
        for (u64 l = 0; l < lanes; ++l) w[r * lanes + l] = u_vec_wrap_add(w[r * lanes + l], w[(r + 1) * lanes + l]);
}

void u_vec_seed(u64 a, u64 words, u64 seed) {
    volatile u64* w = words_at(a);
    // The seed goes into bytes 3, 5 and 7 and the index into bits 8 to 15 (the index stays below
    // 256), so every word of every register is different and a swapped register shows up as a
    // difference.
    for (u64 i = 0; i < words; ++i) w[i] = (seed << 56) | (seed << 40) | (seed << 24) | (i << 8) | 0x5A;
}

u64 u_vec_diff(u64 a, u64 b, u64 words) {
    volatile u64 *x = words_at(a), *y = words_at(b);
    u64 n = 0;
    for (u64 i = 0; i < words; ++i)
        if (x[i] != y[i]) ++n;
    return n;
}

void u_vec(u64 p) {
    // NOVEC never touches the vector registers and yields twice per round, as the tested run does,
    // then exits 0.
    if (p & NOVEC) {
        u_say("vec: novec");
        for (u64 i = 0; i < ROUNDS; ++i) {
            u_sys(24, 0, 0, 0);
            u_sys(24, 0, 0, 0);
        }
        u_exit(0);
    }
    u64 seed = p & 0xFF, level = u_vec_width(), regs = u_vec_regs(level), lanes = u_vec_lanes(level);
    // words is at most 32 × 8 = 256 words, or 2048 bytes, which is exactly the 0x800 gap between
    // REF and DUMP; level 2 uses 64 words and level 1 uses 32.
    u64 words = regs * lanes;
    u_say_line("vec: pid=", u_sys(39, 0, 0, 0));
    u_say_line("vec: arg=", static_cast<i64>(seed));
    u_say_line("vec: width=", static_cast<i64>(level));
    u_vec_seed(REF, words, seed);
    u_vec_put(level, REF);
    u64 bad = 0;
    // The reference keeps advancing, so a register lost in one round keeps differing in later
    // rounds and adds to bad each time.
    for (u64 k = 0; k < ROUNDS; ++k) {
        u_sys(24, 0, 0, 0);
        u_vec_calc(level);
        u_vec_calc_ref(REF, regs, lanes);
        u_sys(24, 0, 0, 0);
        u_vec_take(level, DUMP);
        bad += u_vec_diff(REF, DUMP, words);
    }
    u_say_line("vec: rounds=", static_cast<i64>(ROUNDS));
    u_say_line("vec: bad=", static_cast<i64>(bad));
    if ((p & FORK) == 0) u_exit(static_cast<i64>(bad < CAP ? bad : CAP));
    // One more step comes before the fork, so both sides compare against the same newer image.
    u_vec_calc(level);
    u_vec_calc_ref(REF, regs, lanes);
    i64 pid = u_sys(57, 0, 0, 0);
    // Parent and child each dump right after fork returns, so the child checks the registers it
    // inherited.
    u_vec_take(level, DUMP);
    u64 fbad = u_vec_diff(REF, DUMP, words);
    u_say_line("vec: forkpid=", pid);
    u_say_line("vec: forkbad=", static_cast<i64>(fbad));
    if (pid == 0) u_exit(static_cast<i64>(fbad < CAP ? fbad : CAP));
    u64 total = bad + fbad;
    i64 child = u_wait(pid);
    // A child's code is added only when wait returns 0 to 250, the capped range; negative results
    // are left out.
    if (child >= 0 && child < 251) total += static_cast<u64>(child);
    u_exit(static_cast<i64>(total < CAP ? total : CAP));
}

}  // namespace uprog
