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

// Overwrites Bytes of stack below the caller's frame, where the functions it
// called have left intermediate values (field elements, limb products).
// Called once at the end of a secret-key operation instead of wiping every
// temporary of the hot arithmetic; Bytes covers that operation's call depth.
template <u64 Bytes> [[gnu::noinline]] void scrub_stack() {
    volatile u64 area[Bytes / 8];
    for (u64 i = 0; i < Bytes / 8; ++i) area[i] = 0;
}

}  // namespace ct
