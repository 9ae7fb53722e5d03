// PIT channel 2 as the reference clock of the TSC's and the local APIC
// timer's calibrations. Its readings are taken between two TSC reads: a
// host that stops the machine between a reading and the TSC read beside it
// shows as a wide bracket, never as a wrong time.
#pragma once
#include "kernel/arch/arch.hpp"
#include "kernel/lib/types.hpp"

namespace pit {

constexpr u64 HZ = 1193182;

// Gate on, speaker off, mode 0 (the output rises when the count reaches 0),
// counting down from `count`. Answers the gate port as it was, for restore.
u8 arm(u64 count);
// Writes the gate port back (the speaker and gate bits its owner had).
void restore(u8 gate);
// Whether the output has risen.
bool ended();
// The channel's current count, latched.
u64 count();

// A value read between two TSC reads.
struct Stamp {
    u64 before, value, after;
};

template <typename F> Stamp stamp(F read) {
    u64 a = arch::cycles();
    u64 v = read();
    return Stamp{a, v, arch::cycles()};
}

// Polls until the output rises, at most `polls` times, then reads: the
// bracket opens at the TSC before the last poll that still saw the channel
// counting (at `since` when none did) and closes after the reading.
template <typename F> Stamp after_end(u64 polls, u64 since, F read, bool* rose) {
    u64 low = since;
    bool up = false;
    for (u64 i = 0; i < polls && !up; ++i) {
        u64 t = arch::cycles();
        up = ended();
        if (!up) low = t;
    }
    *rose = up;
    u64 v = read();
    return Stamp{low, v, arch::cycles()};
}

}  // namespace pit
