#include "kernel/arch/cpu.hpp"

#include "kernel/arch/machine.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"

static_assert(cpu::SYSRSP == 0x88 && cpu::KSTACK == 0x90 && cpu::SYSCALLS == 0xA0,
              "the system-call entry assembly uses these offsets");
static_assert(layout::CPU_RECORD_SIZE == 256);

namespace cpu {

u64 record(Kd kd, u64 i) { return kd + layout::CPU_RECORDS + layout::CPU_RECORD_SIZE * i; }
u64 get(Kd kd, u64 i, u64 off) { return kstate::get(record(kd, i), off); }
void set(Kd kd, u64 i, u64 off, u64 value) { kstate::set(record(kd, i), off, value); }
u64 add(Kd kd, u64 i, u64 off, u64 v) { return kstate::add(record(kd, i), off, v); }

void set_lapic(Kd kd, u64 addr) { kstate::set(kd, layout::CPU_LAPIC_BASE, addr); }
u64 lapic_base(Kd kd) { return kstate::get(kd, layout::CPU_LAPIC_BASE); }
u64 count(Kd kd) { return kstate::get(kd, layout::CPU_COUNT); }

// The system-call words, the TSS address and the scheduler's words may be set
// before the CPU is registered (the boot CPU schedules tasks before the other
// processors are probed), so they survive: a lost idle task would leave the
// boot CPU no task to switch to when its current one sleeps.
u64 register_(Kd kd, u64 lapic_id) {
    u64 i = count(kd);
    if (i >= MAX) return MAX;
    const u64 kept[] = {SYSRSP, KSTACK, TSS_ADDR, SYSCALLS, CURRENT, IDLE, FPU_OWNER};
    constexpr u64 N = sizeof(kept) / sizeof(kept[0]);
    u64 saved[N];
    for (u64 k = 0; k < N; ++k) saved[k] = get(kd, i, kept[k]);
    for (u64 off = 0; off < layout::CPU_RECORD_SIZE; off += 8) set(kd, i, off, 0);
    for (u64 k = 0; k < N; ++k) set(kd, i, kept[k], saved[k]);
    set(kd, i, APIC_ID, lapic_id);
    kstate::set(kd, layout::CPU_COUNT, i + 1);
    return i;
}

u64 apic_id(Kd kd, u64 i) { return get(kd, i, APIC_ID); }

// Every CPU loads a descriptor table of its own (the boot CPU the boot
// one, each other its frame) and nothing but the kernel loads one, not a
// guest's exit, not ring 3, not a wrong GS base: its base names the CPU
// without a read of the local APIC's device register. A CPU still on the
// start-up tables all of them share is named by its APIC.
u64 here(Kd kd) {
    u64 g = machine::gdt_base();
    if (g != 0) {
        if (g == kstate::get(kd, layout::GDT)) return 0;
        u64 n = count(kd);
        for (u64 i = 1; i < n && i < MAX; ++i)
            if (get(kd, i, GDT_FRAME) == g) return i;
    }
    return by_apic(kd);
}

u64 by_apic(Kd kd) {
    u64 base = lapic_base(kd);
    if (base == 0) return 0;
    u64 id = kstate::get32(base + 0x20) >> 24;
    u64 n = count(kd);
    for (u64 i = 0; i < n && i < MAX; ++i)
        if (apic_id(kd, i) == id) return i;
    return 0;
}

bool online(Kd kd, u64 i) { return get(kd, i, ONLINE) != 0; }
void set_online(Kd kd, u64 i, u64 value) { set(kd, i, ONLINE, value); }

u64 online_count(Kd kd) {
    u64 n = 0, c = count(kd);
    for (u64 i = 0; i < c && i < MAX; ++i)
        if (online(kd, i)) ++n;
    return n;
}

}  // namespace cpu
