/*
 * Drives PIT channel 2 through its gate port, command port and data port. `arm` loads a 16-bit
 * count, low byte first, and returns the old gate bits for `restore`. `ended` and `count` poll the
 * channel.
 */
#include "kernel/arch/x86_64/pit.hpp"

namespace pit {

namespace {

constexpr u16 GATE = 0x61, CMD = 0x43, CH2 = 0x42;
constexpr u8 OUT = 0x20;

}  // namespace

u8 arm(u64 count) {
    u8 gate = arch::dev_in8(GATE);
    arch::dev_out8(GATE, static_cast<u8>((gate & ~3u) | 1u));
    arch::dev_out8(CMD, 0xB0);
    arch::dev_out8(CH2, static_cast<u8>(count & 0xFF));
    arch::dev_out8(CH2, static_cast<u8>((count >> 8) & 0xFF));
    return gate;
}

void restore(u8 gate) { arch::dev_out8(GATE, gate); }

bool ended() { return (arch::dev_in8(GATE) & OUT) != 0; }

u64 count() {
    arch::dev_out8(CMD, 0x80);  // latch channel 2
    u64 lo = arch::dev_in8(CH2);
    return lo | (u64{arch::dev_in8(CH2)} << 8);
}

}  // namespace pit
