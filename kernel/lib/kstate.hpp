// Accessors of the kernel state block and of any other memory addressed as
// base + byte offset. Each call is exactly one memory access of its width.
#pragma once
#include "kernel/arch/machine.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/lib/types.hpp"

namespace kstate {

inline u64 get(u64 base, u64 off) { return machine::read64(base + off); }
inline void set(u64 base, u64 off, u64 value) { machine::write64(base + off, value); }
// Locked fetch-and-add; returns the new value and stops the kernel when the
// sum overflows, so it only counts up.
u64 add(u64 base, u64 off, u64 delta);
inline u64 get32(u64 addr) { return machine::read32(addr); }
inline u64 get16(u64 addr) { return machine::read16(addr); }
inline u64 get8(u64 addr) { return machine::read8(addr); }
inline void set8(u64 addr, u64 value) { machine::write8(addr, static_cast<u8>(value)); }

inline bool mode_on(Kd kd, u64 n) {
    if (n >= layout::MODE_WORDS * 64) return false;
    return (get(kd, layout::MODE_BITMAP + (n / 64) * 8) >> (n % 64)) & 1;
}
void mode_add(Kd kd, u64 n);
u64 mode_word(Kd kd, u64 i);

}  // namespace kstate
