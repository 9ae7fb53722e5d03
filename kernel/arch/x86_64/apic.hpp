// The local APIC, its timer and the device windows.
#pragma once
#include "kernel/lib/types.hpp"

namespace apic {
bool active(Kd kd);
void eoi(Kd kd);
void spurious_hit(Kd kd);
void ipi(Kd kd, u64 dest, u64 command);
// TSC cycles per second, 0 until measured.
u64 tsc_hz(Kd kd);

}  // namespace apic
