// Interrupts of PCI functions: MSI-X table entry 0, MSI with one vector, or
// the INTx line through the IO-APIC, each aimed at the calling CPU's APIC.
// With irq_on 0 the route is set up but kept masked.
#pragma once
#include "kernel/lib/types.hpp"

namespace pciirq {

// False when the function has no usable MSI-X table.
bool msix_arm(Kd kd, u64 index, u64 vector, u64 irq_on);
// False when the function has no MSI capability.
bool msi_arm(Kd kd, u64 index, u64 vector, u64 irq_on);
void intx_arm(Kd kd, u64 index, u64 vector, u64 irq_on);

}  // namespace pciirq
