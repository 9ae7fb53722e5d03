#include "kernel/arch/x86_64/apic.hpp"

namespace apic {
// The PICs deliver every interrupt until the local APIC timer takes over.
bool active(Kd) { return false; }
void eoi(Kd) {}
void spurious_hit(Kd) {}
void ipi(Kd, u64, u64) {}
u64 tsc_hz(Kd) { return 0; }

}  // namespace apic
