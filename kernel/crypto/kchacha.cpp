/*
 * Chooses at boot which ChaCha20 path the library uses, from the CPU's leaf 7 features and the
 * XCR0 state. The vector path is then limited to code inside an FPU kernel section.
 */
#include "kernel/crypto/kchacha.hpp"

#include "kernel/arch/machine.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/serial.hpp"
#include "lib/crypto/chacha.hpp"
#include "lib/crypto/cpufeat.hpp"

namespace kchacha {
namespace {

constexpr u64 CPUID7_AVX2 = 1ull << 5;
constexpr u64 XCR0_SSE_AVX = 0x6;

bool vectors_open(u64 kd) { return fpu::in_kernel(kd); }

}  // namespace

// Example: FPU on, bit 5 of EBX set and XCR0 = 0x7 gives 2. XCR0 = 0x3 gives 1 because the YMM bit
// is missing.
u64 level(bool fpu_enabled, u64 cpuid7_ebx, u64 xcr0) {
    if (!fpu_enabled) return 0;
    return (cpuid7_ebx & CPUID7_AVX2) != 0 && (xcr0 & XCR0_SSE_AVX) == XCR0_SSE_AVX ? 2 : 1;
}

void apply(Kd kd) {
    machine::CpuidResult top = machine::cpuid(0, 0);
    // Leaf 7 is read only when leaf 0 reports it, and is 0 otherwise.
    u64 f7b = top.eax >= 7 ? machine::cpuid(7, 0).ebx : 0;
    // The library calls vectors_open with kd before each vector use.
    chacha::simd_gate(vectors_open, kd);
    chacha::use_simd(level(fpu::enabled(kd), f7b, fpu::xcr0(kd)));
    // BMI2 and ADX work in general registers: no FPU section needed.
    cpufeat::set_cpuid(top.eax, static_cast<u32>(f7b));
}

void report(Kd kd) {
    serial::puts("chacha: simd=");
    serial::dec(chacha::simd());
    serial::puts("  fpu=");
    serial::dec(fpu::enabled(kd) ? 1 : 0);
    serial::nl();
}

}  // namespace kchacha
