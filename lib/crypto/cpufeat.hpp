// What the crypto code may use beyond portable code: the general-register
// extensions BMI2 (rorx, mulx) and ADX (two independent carry chains), which
// need no FPU state, and the vector registers, which do. The machine layer
// reads CPUID and passes the values on; the library never executes CPUID.
// Zero until set, so only the portable code runs before that.
#pragma once
#include "kernel/lib/types.hpp"

namespace cpufeat {

// Highest basic CPUID leaf and leaf 7 sub-leaf 0 EBX. Tests and benchmarks
// clear bits of the latter to run the portable paths.
void set_cpuid(u32 max_leaf, u32 leaf7_ebx);

namespace seen {
extern bool bmi2, adx;
}  // namespace seen

// Asked in every curve product: read from what set_cpuid worked out.
inline bool bmi2() { return seen::bmi2; }
// BMI2 and ADX both.
inline bool adx() { return seen::adx; }

// The vector registers: 0 none, 1 SSE2, 2 AVX2, as the machine layer
// allows them (the CPU has them and the FPU state keeps them); any other
// value means none. With a gate set, vectors are used only while open(ctx)
// says the vector state is usable right here (a kernel: inside its FPU
// section on this CPU); nullptr: always.
void use_vectors(u64 level);
u64 vectors();
void vector_gate(bool (*open)(u64 ctx), u64 ctx);
// Whether vector code may run now: a level set and the gate open.
bool vectors_now();

constexpr u32 LEAF7_BMI2 = 1u << 8;
constexpr u32 LEAF7_ADX = 1u << 19;

}  // namespace cpufeat
