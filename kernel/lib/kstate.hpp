// Accessors of the kernel state block and of any other memory addressed as
// base + byte offset. Each call is exactly one memory access of its width.
#pragma once
#include "kernel/lib/types.hpp"

namespace kstate {

u64 get(u64 base, u64 off);
void set(u64 base, u64 off, u64 value);
// Locked fetch-and-add; returns the new value and stops the kernel when the
// sum overflows, so it only counts up.
u64 add(u64 base, u64 off, u64 delta);
u64 get32(u64 addr);
u64 get16(u64 addr);
u64 get8(u64 addr);
void set8(u64 addr, u64 value);

bool mode_on(Kd kd, u64 n);
void mode_add(Kd kd, u64 n);
u64 mode_word(Kd kd, u64 i);

}  // namespace kstate
