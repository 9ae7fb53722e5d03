// The local APIC with its timer, the device windows through which every
// driver reaches device memory, the IO-APIC routes and the APIC state kept
// across a suspend to RAM.
#pragma once
#include "kernel/lib/types.hpp"

namespace apic {

// Device windows: 16 uncached 2 MiB mappings replacing the top 32 MiB of the
// first-GiB identity map (page-directory entries 0x1F0 ... 0x1FF).
constexpr u64 WINDOW_BASE = 0x3E000000;
constexpr u64 WINDOW_SIZE = 0x200000;
constexpr u64 WINDOWS = 16;
constexpr u64 WINDOW_PDE_FIRST = 0x1F0;
constexpr u64 WINDOW_FLAGS = 0x9B;  // present, writable, write-through, cache-disable, large

// Local-APIC register offsets.
constexpr u64 R_ID = 0x20, R_VERSION = 0x30, R_TPR = 0x80, R_EOI = 0xB0, R_LDR = 0xD0, R_DFR = 0xE0,
              R_SVR = 0xF0, R_ESR = 0x280, R_ICR_LO = 0x300, R_ICR_HI = 0x310, R_LVT_TIMER = 0x320,
              R_LVT_LINT0 = 0x350, R_LVT_LINT1 = 0x360, R_LVT_ERROR = 0x370, R_TIMER_INIT = 0x380,
              R_TIMER_CURRENT = 0x390, R_TIMER_DIVIDE = 0x3E0;

constexpr u64 IA32_APIC_BASE = 0x1B;
constexpr u64 IOAPIC_PHYS = 0xFEC00000;
constexpr u64 LVT_MASKED = 0x10000;
constexpr u64 LVT_TIMER_PERIODIC = 0x20020;  // periodic, vector 0x20
constexpr u64 SVR_ON = 0x12F;                // software-enabled, spurious vector 0x2F
constexpr u64 DIVIDE_16 = 3;

// IO-APIC registers reachable through its 8-bit index: redirection entries
// 0 ... 119 only.
constexpr u64 IOAPIC_ADDRESSABLE = 120;
// Words of an apic_suspend_area (the 4 KiB the suspend cycle passes).
constexpr u64 S3_AREA_WORDS = 512;

// Device windows.
u64 map_device(Kd kd, u64 phys);
u64 win_pde(Kd kd, u64 i);
u64 pde_at(Kd kd, u64 virt);
u64 window_slots(Kd kd);
u64 kernel_pd(Kd kd);

// Local APIC and timer.
bool present();
// Physical address of the IO-APIC: from the MADT, else 0xFEC00000.
u64 ioapic_phys(Kd kd);
bool init(Kd kd, u64 rate);
void core_init(Kd kd, u64 cpu);
u64 calibrate(Kd kd);
// One 10 ms PIT window against the free-running APIC timer: the counts it
// took, its length in TSC cycles, the TSC cycles at its two ends in which
// the machine may have stood still unseen, and whether the PIT ended.
struct Window {
    u64 counts, cycles, slack;
    bool ended;
};
Window measure_window(u64 win);
bool window_clean(const Window& m);
void timer_start(Kd kd, u64 rate);
void timer_stop(Kd kd);
bool timer_running(Kd kd);
void eoi(Kd kd);
void ipi(Kd kd, u64 dest, u64 command);
u64 id(Kd kd);

bool active(Kd kd);
u64 hz(Kd kd);
u64 spurious(Kd kd);
u64 lapic(Kd kd);
u64 window(Kd kd);
u64 lapic_phys(Kd kd);
u64 ioapic(Kd kd);
// TSC cycles per second, 0 until measured.
u64 tsc_hz(Kd kd);
u64 spurious_hit(Kd kd);

// A window address of 0 (no local APIC mapped) reads 0 and writes nowhere.
u64 lread(u64 win, u64 reg);
void lwrite(u64 win, u64 reg, u64 value);

u64 tsc();
u64 tsc_gegen_pm(u64 port, u64 width);
u64 pm_read(u64 port, u64 width);
u64 in32(u64 port);
void pit_arm();
bool pit_wait();
u64 rdmsr(u64 reg);
void wrmsr(u64 reg, u64 value);

// IO-APIC. A window address of 0 reads as an IO-APIC that does not answer.
u64 ioread(u64 win, u64 index);
void iowrite(u64 win, u64 index, u64 value);
u64 ioapic_entries(Kd kd);
void route(Kd kd, u64 gsi, u64 vector, u64 dest, bool level, bool active_low);
u64 gsi_entry(Kd kd, u64 gsi);
void mask_gsi(Kd kd, u64 gsi);
void pic_off();

// Suspend state.
u64 s3_save(Kd kd, u64 area);
u64 s3_restore(Kd kd, u64 area);
u64 s3_lreg(u64 i);
void s3_put(u64 area, u64 i, u64 v);
u64 s3_get(u64 area, u64 i);

// The arithmetic behind the operations above.
u64 timer_count(u64 timer_rate, u64 rate);
u64 redir_low(u64 vector, bool level, bool active_low);
u64 pm_rate(u64 tsc_delta, u64 elapsed);
bool s3_entry_took(u64 saved, u64 now);

}  // namespace apic
