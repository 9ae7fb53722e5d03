// The general-register extensions the crypto code may use where the CPU has
// them: BMI2 (rorx, mulx) and ADX (two independent carry chains). Nothing
// here needs the FPU or vector state. The machine layer reads CPUID and
// passes the values on; the library never executes CPUID. Zero until set,
// so only the portable code runs before that.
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

constexpr u32 LEAF7_BMI2 = 1u << 8;
constexpr u32 LEAF7_ADX = 1u << 19;

}  // namespace cpufeat
