// Power-off, reset and the end of a run: the emulator's debug exit, the
// halt, ACPI S5 through the PM1 control registers and the three resets.
#pragma once
#include "kernel/lib/types.hpp"

namespace power {

// Writes the code's low byte to the emulator's debug-exit port and halts.
[[noreturn]] void shutdown(u64 code);
// Disables interrupts and halts this CPU for good.
[[noreturn]] void halt_forever();

// Why the last power-off stopped: begun, written, no FADT, no \_S5_, no PM1a.
namespace off {
constexpr u64 begun = 0, written = 1, no_fadt = 2, no_s5 = 3, no_pm1a = 4;
}
// How far the last reset went: begun, FADT register, port 0xCF9, 8042.
namespace reset {
constexpr u64 begun = 0, fadt = 1, cf9 = 2, kbc = 3;
}

// S5 through the FADT's PM1 control blocks; returns 0 whenever it returns.
u64 acpi_off(Kd kd);
// The FADT reset register, then 0xCF9, then the 8042; 0 when none took.
u64 acpi_reset(Kd kd);
// The same on a given FADT (0 for none), for callers that found it already.
u64 off_with(Kd kd, u64 fadt);
u64 reset_with(Kd kd, u64 fadt);
u64 off_reason(Kd kd);
u64 reset_reason(Kd kd);

// The sleep types of the DSDT's first "_S5_" by a plain byte scan: pair[0]
// SLP_TYPa, pair[1] SLP_TYPb.
bool s5_values(u64 dsdt, u64* pair);

}  // namespace power
