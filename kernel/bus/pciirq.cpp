/*
 * Arms one interrupt source for a device-table entry: entry 0 of the MSI-X table, the MSI
 * capability, or the INTx line through the IO-APIC. Each path aims at the local APIC reported by
 * apic::id and uses the vector's low eight bits. The MSI paths set command bit 10 to turn INTx
 * off, and intx_arm clears that bit.
 */
#include "kernel/bus/pciirq.hpp"

#include "kernel/acpi/aml.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/lib/checked.hpp"

namespace pciirq {

bool msix_arm(Kd kd, u64 index, u64 vector, u64 irq_on) {
    u64 cap = pci::get(kd, index, pci::F_MSIX);
    u64 b = pci::get(kd, index, pci::F_BDF);
    if (cap == 0) return false;
    // The table dword: its low 3 bits name the BAR, and the rest is the table's offset inside that
    // BAR.
    u64 table = pci::cfg_read32(b, cap + 4);
    u64 bir = table & 7;
    if (bir >= pci::BARS) return false;
    u64 bar = pci::bar(kd, index, bir);
    if (bar == 0) return false;
    u64 entry = apic::map_device(kd, bar + (table & ~7ull));
    if (entry == 0) return false;
    // Message address is the LAPIC physical base with the destination APIC ID in bits 12 to 19.
    // The upper address is 0, the data word is the vector, and a vector-control bit 0 of 1 masks
    // the entry while irq_on is 0.
    arch::dev_write32(entry + 0, trunc<u32>(apic::lapic_phys(kd) | (apic::id(kd) & 0xFF) << 12));
    arch::dev_write32(entry + 4, 0);
    arch::dev_write32(entry + 8, trunc<u32>(vector & 0xFF));
    arch::dev_write32(entry + 12, irq_on != 0 ? 0 : 1);
    u64 ctl = pci::cfg_read16(b, cap + 2);
    // Sets MSI-X enable (bit 15) and clears the function mask (bit 14).
    pci::cfg_write16(b, cap + 2, (ctl & 0xBFFF) | 0x8000);
    pci::cfg_write16(b, 0x04, pci::cfg_read16(b, 0x04) | 0x400);
    return true;
}

bool msi_arm(Kd kd, u64 index, u64 vector, u64 irq_on) {
    u64 cap = pci::get(kd, index, pci::F_MSI);
    u64 b = pci::get(kd, index, pci::F_BDF);
    if (cap == 0) return false;
    u64 ctl = pci::cfg_read16(b, cap + 2);
    pci::cfg_write32(b, cap + 4, apic::lapic_phys(kd) | (apic::id(kd) & 0xFF) << 12);
    // Control bit 7 marks a 64-bit address: the upper address at cap+8 is zeroed and the data
    // moves to cap+0xC.
    if ((ctl & 0x80) != 0) {
        pci::cfg_write32(b, cap + 8, 0);
        pci::cfg_write16(b, cap + 0xC, vector & 0xFF);
    } else {
        pci::cfg_write16(b, cap + 8, vector & 0xFF);
    }
    // Mask 0xFF8E clears bits 4 to 6, asking for a single message, and bit 0, the enable, which
    // then follows irq_on.
    pci::cfg_write16(b, cap + 2, (ctl & 0xFF8E) | (irq_on != 0 ? 1 : 0));
    pci::cfg_write16(b, 0x04, pci::cfg_read16(b, 0x04) | 0x400);
    return true;
}

// The GSI the firmware's _PRT names for the device, else the line the
// firmware wrote into the configuration header; QEMU's IO-APIC takes PCI
// lines level-triggered and active-high.
void intx_arm(Kd kd, u64 index, u64 vector, u64 irq_on) {
    u64 b = pci::get(kd, index, pci::F_BDF);
    pci::cfg_write16(b, 0x04, pci::cfg_read16(b, 0x04) & ~0x400ull);
    u64 gsi = aml::gsi_or_line(kd, index);
    // Only GSIs 1 to 23 are routed, and only while the IO-APIC is active; otherwise nothing is
    // routed.
    if (gsi < 1 || gsi > 23 || !apic::active(kd)) return;
    apic::route(kd, gsi, vector, apic::id(kd), true, false);
    // The route stays in place but masked while irq_on is 0.
    if (irq_on == 0) apic::mask_gsi(kd, gsi);
}

}  // namespace pciirq
