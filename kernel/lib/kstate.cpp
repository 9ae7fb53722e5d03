#include "kernel/lib/kstate.hpp"

#include "kernel/arch/machine.hpp"
#include "kernel/lib/layout.hpp"

namespace kstate {

u64 get(u64 base, u64 off) { return machine::read64(base + off); }

void set(u64 base, u64 off, u64 value) { machine::write64(base + off, value); }

u64 add(u64 base, u64 off, u64 delta) {
    u64 old = machine::atomic_fetch_add(base + off, delta);
    return old + delta;
}

u64 get32(u64 addr) { return machine::read32(addr); }
u64 get16(u64 addr) { return machine::read16(addr); }
u64 get8(u64 addr) { return machine::read8(addr); }
void set8(u64 addr, u64 value) { machine::write8(addr, static_cast<u8>(value)); }

bool mode_on(Kd kd, u64 n) {
    if (n >= layout::MODE_WORDS * 64) return false;
    return (get(kd, layout::MODE_BITMAP + (n / 64) * 8) >> (n % 64)) & 1;
}

// Start-up only, on the boot CPU: a plain read-modify-write.
void mode_add(Kd kd, u64 n) {
    if (n >= layout::MODE_WORDS * 64) return;
    u64 off = layout::MODE_BITMAP + (n / 64) * 8;
    set(kd, off, get(kd, off) | (1ull << (n % 64)));
}

u64 mode_word(Kd kd, u64 i) {
    if (i >= layout::MODE_WORDS) return 0;
    return get(kd, layout::MODE_BITMAP + i * 8);
}

}  // namespace kstate
