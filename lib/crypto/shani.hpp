// SHA-256 compression on the x86 SHA extensions. Runs only while the FPU/SSE
// state is switched on; saves no register.
#pragma once
#include "kernel/lib/types.hpp"
#include "lib/crypto/sha256.hpp"

namespace shani {

// The CPU's features as the machine layer read them (highest basic CPUID
// leaf, leaf 7 sub-leaf 0 EBX); the library never executes CPUID. Zero until
// set, so nothing uses the instructions before the machine layer has looked.
void set_cpuid(u32 max_leaf, u32 leaf7_ebx);
bool usable();

// count consecutive 64-byte blocks into the state's chaining values.
void hash_blocks(sha256_state* st, const u8* data, u64 count);
// The chaining values as the two operands of the instructions, four 32-bit
// lanes each, lane 0 first: cdgh = H7 H6 H3 H2, abef = H5 H4 H1 H0.
void zustand_ein(const sha256_state* st, u8 cdgh[16], u8 abef[16]);
void zustand_aus(sha256_state* st, const u8 cdgh[16], const u8 abef[16]);

}  // namespace shani
