#include "kernel/diag/hw.hpp"

#include "kernel/lib/layout.hpp"

#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/arch/x86_64/idt.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/serial.hpp"

namespace hw {

namespace {

struct Word {
    const char* text;
    u64 len, bit;
};
constexpr Word WORDS[] = {
    {"nopci", 5, NOPCI},     {"noapic", 6, NOAPIC},     {"noioapic", 8, NOIOAPIC}, {"nvme", 4, NVME},
    {"nobm", 4, NOBM},       {"nomsix", 6, NOMSIX},     {"noirq", 5, NOIRQ},       {"bench", 5, BENCH},
    {"nvpoll", 6, NVPOLL},   {"nic", 3, NIC},           {"nicintx", 7, NICINTX},   {"nicnoirq", 8, NICNOIRQ},
    {"nicnobm", 7, NICNOBM}, {"ahci", 4, AHCI},         {"nictab", 6, NICTAB},     {"nicself", 7, NICSELF},
    {"nicich", 6, NICICH},   {"nicfail", 7, NICFAIL},
};
constexpr u64 SAVED_MAX = 1023;

}  // namespace

u64 find(u64 text, const char* word, u64 len) {
    if (text == 0) return 0;
    for (u64 p = text; kstate::get8(p) != 0; ++p) {
        u64 i = 0;
        while (i < len && kstate::get8(p + i) == static_cast<u8>(word[i])) ++i;
        if (i == len) return p;
    }
    return 0;
}

u64 mode_of(u64 cmd) {
    if (cmd == 0) return 0;
    u64 m = 0;
    for (const Word& w : WORDS)
        if (find(cmd, w.text, w.len) != 0) m |= w.bit;
    return m;
}

u64 mode(Kd kd) { return kstate::get(kd, layout::HW_MODE_WORD); }
bool on(Kd kd, u64 mask) { return (mode(kd) & mask) != 0; }
u64 yes(u64 b) { return (b & 0xFF) != 0 ? 1 : 0; }

void save_cmd(Kd kd, u64 cmd) {
    u64 buf = kd + layout::HW_SAVED_CMDLINE;
    kstate::set8(buf, 0);
    if (cmd == 0) return;
    u64 n = 0;
    for (; n < SAVED_MAX; ++n) {
        u64 c = kstate::get8(cmd + n);
        if (c == 0) break;
        kstate::set8(buf + n, c);
    }
    kstate::set8(buf + n, 0);
}

u64 cmd_copy(Kd kd) {
    u64 buf = kd + layout::HW_SAVED_CMDLINE;
    return kstate::get8(buf) != 0 ? buf : 0;
}

void parse(Kd kd, u64 cmd) {
    kstate::set(kd, layout::HW_MODE_WORD, mode_of(cmd));
    save_cmd(kd, cmd);
}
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
void timer_off(Kd kd) {
    kstate::set(kd, layout::HW_TIMER_OFF, 1);
    if (apic::active(kd))
        apic::timer_stop(kd);
    else
        idt::pic_mask(0xFD, 0xFF);
}

bool timer_is_off(Kd kd) { return kstate::get(kd, layout::HW_TIMER_OFF) != 0; }

}  // namespace hw
