// The SSE2 blended span: n pixels (a multiple of 4) at p become
// (p * (255 - a) + c * a) / 255 per byte, rounded to nearest, four pixels a
// step. Shared by the machine layer and the host fake, so the host tests run
// the very instructions the kernel runs.
#pragma once
#include "kernel/lib/types.hpp"

namespace blend4 {

inline void span(u64 p, u64 n, u32 c, u64 a) {
    u64 groups = n / 4;
    if (groups == 0) return;
    u64 ia = 255 - a;
    asm volatile(
        "pxor %%xmm7, %%xmm7\n\t"
        "movd %k[ia], %%xmm4\n\t"
        "pshuflw $0, %%xmm4, %%xmm4\n\t"
        "punpcklqdq %%xmm4, %%xmm4\n\t"
        "movd %k[c], %%xmm5\n\t"
        "punpcklbw %%xmm7, %%xmm5\n\t"
        "punpcklqdq %%xmm5, %%xmm5\n\t"
        "movd %k[a], %%xmm3\n\t"
        "pshuflw $0, %%xmm3, %%xmm3\n\t"
        "punpcklqdq %%xmm3, %%xmm3\n\t"
        "pmullw %%xmm3, %%xmm5\n\t"
        "movl $0x00800080, %k[a]\n\t"
        "movd %k[a], %%xmm3\n\t"
        "pshufd $0, %%xmm3, %%xmm3\n\t"
        "paddw %%xmm3, %%xmm5\n\t"
        "1:\n\t"
        "movdqu (%[p]), %%xmm0\n\t"
        "movdqa %%xmm0, %%xmm1\n\t"
        "punpcklbw %%xmm7, %%xmm0\n\t"
        "punpckhbw %%xmm7, %%xmm1\n\t"
        "pmullw %%xmm4, %%xmm0\n\t"
        "pmullw %%xmm4, %%xmm1\n\t"
        "paddw %%xmm5, %%xmm0\n\t"
        "paddw %%xmm5, %%xmm1\n\t"
        "movdqa %%xmm0, %%xmm2\n\t"
        "psrlw $8, %%xmm2\n\t"
        "paddw %%xmm2, %%xmm0\n\t"
        "psrlw $8, %%xmm0\n\t"
        "movdqa %%xmm1, %%xmm2\n\t"
        "psrlw $8, %%xmm2\n\t"
        "paddw %%xmm2, %%xmm1\n\t"
        "psrlw $8, %%xmm1\n\t"
        "packuswb %%xmm1, %%xmm0\n\t"
        "movdqu %%xmm0, (%[p])\n\t"
        "add $16, %[p]\n\t"
        "dec %[g]\n\t"
        "jnz 1b"
        : [p] "+r"(p), [g] "+r"(groups), [a] "+r"(a)
        : [ia] "r"(ia), [c] "r"(static_cast<u64>(c))
        : "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm7");
}

}  // namespace blend4
