// The vector ChaCha20 switch: which keystream path the kernel's sealing
// (the WireGuard tunnel above all) takes, chosen at boot from the CPU.
#pragma once
#include "kernel/lib/types.hpp"

namespace kchacha {

// 0 portable with the FPU off, 2 AVX2 when the CPU has it and XCR0 has the
// YMM state switched on (so every save keeps it), else 1 SSE2, which every
// x86-64 processor has.
u64 level(bool fpu_enabled, u64 cpuid7_ebx, u64 xcr0);

// Reads the CPU and the FPU's XCR0, sets the library's level and lets the
// vector path run only inside an FPU kernel section on the running CPU.
// Also tells the crypto library whether the CPU has BMI2 and ADX.
void apply(Kd kd);
void report(Kd kd);

}  // namespace kchacha
