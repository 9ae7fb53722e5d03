#include "kernel/diag/hw.hpp"

#include "kernel/arch/x86_64/idt.hpp"
#include "kernel/bus/pci.hpp"

namespace hw {

void parse(Kd, u64) {}
u64 net_fallback(Kd) { return 0; }
void stage(Kd kd) {
    // PCI device table. The "nopci" word ("pci: skipped") belongs here once
    // the hardware words are parsed.
    pci::scan(kd);
    pci::list(kd);

    // Interrupt hardware: the switch from the PICs to the local APIC timer
    // and the IO-APIC routes follow here.
}
void blech_stage(Kd) {}
u64 cmd_copy(Kd) { return 0; }
void disk(Kd) {}
void timer_off(Kd) { idt::pic_mask(0xFD, 0xFF); }

}  // namespace hw
