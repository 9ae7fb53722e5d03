#include "kernel/diag/hw.hpp"

#include "kernel/lib/layout.hpp"

#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/arch/x86_64/idt.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/serial.hpp"

namespace hw {

void parse(Kd, u64) {}
u64 net_fallback(Kd) { return 0; }
void stage(Kd kd) {
    // PCI device table. The "nopci" word ("pci: skipped") belongs here once
    // the hardware words are parsed.
    pci::scan(kd);
    pci::list(kd);

    // Interrupt hardware: the local APIC timer takes the tick from the PIT
    // and the IO-APIC routes the legacy lines; on any failure the PICs and
    // the PIT keep the tick untouched. The words "noapic" and "noioapic"
    // belong here once the hardware words are parsed.
    constexpr u64 MODE_SERCON = 646, MODE_NOSERIRQ = 647;
    if (!apic::present() || !apic::init(kd, 100)) {
        serial::puts("apic: not there");
        serial::nl();
        return;
    }
    apic::pic_off();
    serial::puts("apic: id=");
    serial::dec(apic::id(kd));
    serial::puts("  hz=");
    serial::dec(apic::hz(kd));
    serial::puts("  ioapic=");
    serial::dec(apic::ioapic_entries(kd));
    serial::puts("  tick=");
    serial::dec(100);
    serial::puts("  window=");
    serial::dec(apic::window_slots(kd));
    serial::nl();
    apic::route(kd, 1, 0x21, apic::id(kd), false, false);
    serial::puts("apic: keyboard gsi 1 ->");
    serial::dec(0x21);
    serial::nl();
    apic::route(kd, 12, 0x2E, apic::id(kd), false, false);
    if (kstate::mode_on(kd, MODE_SERCON) && !kstate::mode_on(kd, MODE_NOSERIRQ)) {
        apic::route(kd, 4, 0x24, apic::id(kd), false, false);
        apic::route(kd, 3, 0x24, apic::id(kd), false, false);
        serial::puts("hw: serial gsi 4 ->");
        serial::dec(0x24);
        serial::nl();
    }
}
void blech_stage(Kd) {}
u64 cmd_copy(Kd) { return 0; }
void disk(Kd) {}
void timer_off(Kd kd) {
    kstate::set(kd, layout::HW_TIMER_OFF, 1);
    if (apic::active(kd))
        apic::timer_stop(kd);
    else
        idt::pic_mask(0xFD, 0xFF);
}

bool timer_is_off(Kd kd) { return kstate::get(kd, layout::HW_TIMER_OFF) != 0; }

}  // namespace hw
