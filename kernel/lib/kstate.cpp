/*
 * Out-of-line state-block accessors: the locked counter add, and the mode bitmap, where mode n is
 * bit n % 64 of word n / 64.
 */
#include "kernel/lib/kstate.hpp"

#include "kernel/arch/machine.hpp"
#include "kernel/lib/layout.hpp"

namespace kstate {

u64 add(u64 base, u64 off, u64 delta) {
    u64 old = machine::atomic_fetch_add(base + off, delta);
    return old + delta;
}

// Start-up only, on the boot CPU: a plain read-modify-write.
void mode_add(Kd kd, u64 n) {
    if (n >= layout::MODE_WORDS * 64) return;
    // Mode 70, for example, sets bit 6 of the word at MODE_BITMAP + 8.
    u64 off = layout::MODE_BITMAP + (n / 64) * 8;
    set(kd, off, get(kd, off) | (1ull << (n % 64)));
}

u64 mode_word(Kd kd, u64 i) {
    if (i >= layout::MODE_WORDS) return 0;
    return get(kd, layout::MODE_BITMAP + i * 8);
}

}  // namespace kstate
