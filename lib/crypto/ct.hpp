// Constant-time helpers for secret data: comparison and masks whose timing
// and memory accesses depend only on lengths, never on contents.
#pragma once
#include "kernel/lib/checked.hpp"
#include "kernel/lib/types.hpp"

namespace ct {

// 1 when the n bytes at a and b are equal (n = 0 included), else 0.
u64 equal(const u8* a, const u8* b, u64 n);

// All ones when bit is 1, zero when it is 0.
inline u32 mask32(u32 bit) { return wrap_neg<u32>(bit & 1u); }
inline u64 mask64(u64 bit) { return wrap_neg<u64>(bit & 1ull); }

}  // namespace ct
