/*
 * Reaches device memory through sixteen 2 MiB uncached page-directory slots, sets up the boot
 * CPU's local APIC and its periodic timer, programs IO-APIC redirection entries, and saves and
 * restores both across a suspend to RAM. The State record and the window table sit in kernel data
 * at fixed layout offsets and are shared by every function here. init maps the local APIC and
 * IO-APIC windows, programs the APIC, calibrates its timer against 10 ms of PIT channel 2
 * bracketed by TSC reads, then starts the timer and checks it counts, undoing its MSR and LINT
 * changes on each failure. timer_start relies on the rate calibrate stored, and s3_restore reads
 * only the layout s3_save writes.
 */
#include "kernel/arch/x86_64/apic.hpp"

#include "kernel/acpi/acpi.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/pit.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"

namespace {

// apic_state, in kdata.
struct State {
    // Set to 1 just before init starts the timer and back to 0 if the timer is not seen counting;
    // active(), s3_save and s3_restore test it.
    u64 timer_on;
    // Virtual address of the local APIC through a device window; while it is 0, lread returns 0
    // and lwrite does nothing.
    u64 lapic_window;
    u64 ioapic_window;
    // APIC timer counts per second at divide 16, as calibrate measured it.
    u64 timer_rate;
    u64 spurious_count;
    u64 lapic_phys;
    u64 initial_count;
    // TSC cycles per second from the same calibration; 0 when the product overflowed.
    u64 tsc_rate;
};
static_assert(layout::APIC_STATE + sizeof(State) <= layout::APIC_STATE_END);

struct WindowTable {
    // Physical 2 MiB base plus 1 of the region mapped at this index, 0 when free; the base is 2
    // MiB aligned, so the +1 keeps a region at physical 0 apart from a free slot.
    u64 slot[apic::WINDOWS];
};
static_assert(layout::DEVICE_WINDOW_TABLE + sizeof(WindowTable) <= layout::DEVICE_WINDOW_TABLE_END);

State& st(Kd kd) { return *reinterpret_cast<State*>(kd + layout::APIC_STATE); }
u64& slot(Kd kd, u64 i) { return reinterpret_cast<WindowTable*>(kd + layout::DEVICE_WINDOW_TABLE)->slot[i]; }

constexpr u64 PRESENT = 1;
constexpr u64 ADDR_MASK = 0x000FFFFFFFFFF000ull;
constexpr u64 APIC_BASE_ENABLE = 1ull << 11;
// Only address bits 12 to 31 of IA32_APIC_BASE are kept.
constexpr u64 APIC_BASE_ADDR = 0xFFFFF000;
constexpr u64 CPUID_APIC = 1u << 9;
constexpr u64 ICR_PENDING = 0x1000;
constexpr u64 REDIR_MASKED = 0x10000;
constexpr u64 REDIR_LEVEL = 0x8000;
constexpr u64 REDIR_ACTIVE_LOW = 0x2000;
constexpr u64 IOAPIC_VERSION = 1;
constexpr u64 IOAPIC_DATA = 0x10;
constexpr u64 REG32 = 0xFFFFFFFF;

// About 10 ms at the PIT's 1.193182 MHz input clock.
constexpr u64 PIT_COUNT_10MS = 11932;
constexpr u64 PIT_POLLS = 2000000;
constexpr u64 CALIBRATE_TRIES = 16;
// A window is trusted when its brackets take at most 1/CLEAN_PARTS of it.
constexpr u64 CLEAN_PARTS = 200;
constexpr u64 ICR_POLLS = 1000000;
constexpr u64 IDLE_PASSES = 2000000;
// The ACPI PM timer runs at 3.579545 MHz, so a tenth of that is 100 ms of ticks.
constexpr u64 PM_HZ = 3579545;
constexpr u64 PM_TICKS_100MS = 357954;
constexpr u64 PM_POLLS = 200000000;

// Physical addresses the processor can put into a page-table entry; a
// larger one (a garbage BAR) would set reserved bits and fault on use.
u64 phys_limit() {
    u64 bits = 36;
    // Leaf 0x80000008 reports the physical address width in EAX bits 0 to 7, e.g. 39 gives a limit
    // of 512 GiB; without that leaf 36 bits are assumed, and a report outside 32 to 52 becomes 52.
    if (machine::cpuid(0x80000000, 0).eax >= 0x80000008) bits = machine::cpuid(0x80000008, 0).eax & 0xFF;
    if (bits < 32 || bits > 52) bits = 52;
    return 1ull << bits;
}

// Each redirection entry is two 32-bit registers from index 0x10: GSI 3 is low half 0x16 and high
// half 0x17.
u64 redir_reg(u64 gsi) { return 0x10 + 2 * gsi; }

// Register values the boot CPU's local APIC had before init touched it, so a
// failed switch leaves the PIC's virtual wire (LINT0) delivering the tick.
struct Before {
    u64 msr;
    u64 lint0;
    u64 lint1;
    bool lints_saved;
};

void undo(Kd kd, const Before& b) {
    u64 w = apic::window(kd);
    // The LINT registers go back only once init has read them; a failure before that restores just
    // the MSR.
    if (b.lints_saved) {
        apic::lwrite(w, apic::R_LVT_LINT0, b.lint0);
        apic::lwrite(w, apic::R_LVT_LINT1, b.lint1);
    }
    if (apic::rdmsr(apic::IA32_APIC_BASE) != b.msr) apic::wrmsr(apic::IA32_APIC_BASE, b.msr);
}

void enable_msr() {
    u64 v = apic::rdmsr(apic::IA32_APIC_BASE);
    if ((v & APIC_BASE_ENABLE) == 0) apic::wrmsr(apic::IA32_APIC_BASE, v | APIC_BASE_ENABLE);
}

}  // namespace

namespace apic {

// ---- Device windows ----

u64 kernel_pd(Kd kd) {
    u64 root = kstate::get(kd, layout::PAGE_ROOT);
    // A page root kept in kernel state wins over the one loaded on this CPU.
    if (root == 0) root = arch::page_root();
    root &= ADDR_MASK;
    if (root == 0) return 0;
    // Only entry 0 is followed at each level, so the directory found covers the first GiB, where
    // WINDOW_BASE lies.
    u64 pml4e = kstate::get(root, 0);
    if ((pml4e & PRESENT) == 0) return 0;
    u64 pdpte = kstate::get(pml4e & ADDR_MASK, 0);
    if ((pdpte & PRESENT) == 0) return 0;
    return pdpte & ADDR_MASK;
}

u64 map_device(Kd kd, u64 p) {
    if (p >= phys_limit()) return 0;
    // E.g. p = 0xFEE00300 gives base 0xFEE00000 and off 0x300; in slot 2 the result is 0x3E400300.
    u64 base = p & ~(WINDOW_SIZE - 1);
    u64 off = p - base;
    // A region already mapped is reused, so each 2 MiB region takes at most one slot.
    for (u64 i = 0; i < WINDOWS; ++i)
        if (slot(kd, i) == base + 1) return WINDOW_BASE + i * WINDOW_SIZE + off;
    u64 pd = kernel_pd(kd);
    if (pd == 0) return 0;
    for (u64 i = 0; i < WINDOWS; ++i) {
        if (slot(kd, i) != 0) continue;
        // Overwrites the identity map's entry for this slot; the full TLB flush drops the old
        // translation of those 2 MiB.
        kstate::set(pd, 8 * (WINDOW_PDE_FIRST + i), base | WINDOW_FLAGS);
        slot(kd, i) = base + 1;
        arch::tlb_flush_all();
        return WINDOW_BASE + i * WINDOW_SIZE + off;
    }
    // Every slot taken: 0, which init treats as failure.
    return 0;
}

u64 win_pde(Kd kd, u64 i) {
    if (i >= WINDOWS || slot(kd, i) == 0) return 0;
    u64 pd = kernel_pd(kd);
    if (pd == 0) return 0;
    // Returns just the low 12 flag bits of the entry.
    return kstate::get(pd, 8 * (WINDOW_PDE_FIRST + i)) & 0xFFF;
}

u64 pde_at(Kd kd, u64 virt) {
    if (virt < WINDOW_BASE) return 0;
    // E.g. 0x3E400300 falls in window 2; an address past the last window gets 0 from win_pde's
    // bound.
    return win_pde(kd, (virt - WINDOW_BASE) / WINDOW_SIZE);
}

u64 window_slots(Kd kd) {
    u64 n = 0;
    for (u64 i = 0; i < WINDOWS; ++i)
        if (slot(kd, i) != 0) ++n;
    return n;
}

// ---- Local APIC ----

// The IO-APIC the MADT names; the usual address when the firmware names none.
u64 ioapic_phys(Kd kd) {
    u64 a = acpi::ioapic_addr(kd);
    return a != 0 ? a : IOAPIC_PHYS;
}

bool present() { return (machine::cpuid(1, 0).edx & CPUID_APIC) != 0; }

bool init(Kd kd, u64 rate) {
    if (!present()) return false;
    // The MSR is captured before enable_msr so undo can put the enable bit back as it was.
    Before before{rdmsr(IA32_APIC_BASE), 0, 0, false};
    enable_msr();
    u64 phys = rdmsr(IA32_APIC_BASE) & APIC_BASE_ADDR;
    if (phys == 0) {
        undo(kd, before);
        return false;
    }
    u64 lw = map_device(kd, phys);
    u64 iw = map_device(kd, ioapic_phys(kd));
    if (lw == 0 || iw == 0) {
        undo(kd, before);
        return false;
    }
    State& s = st(kd);
    s.lapic_phys = phys;
    s.lapic_window = lw;
    s.ioapic_window = iw;

    u64 version = lread(lw, R_VERSION);
    // 0 or all ones means nothing answers at the mapped address.
    if (version == 0 || version == REG32) {
        undo(kd, before);
        return false;
    }
    before.lint0 = lread(lw, R_LVT_LINT0);
    before.lint1 = lread(lw, R_LVT_LINT1);
    before.lints_saved = true;

    // Accept every priority, flat logical mode with this CPU as logical bit 0, both LINT pins and
    // the error LVT masked, the error status written twice to clear it, then software enable with
    // spurious vector 0x2F.
    lwrite(lw, R_TPR, 0);
    lwrite(lw, R_DFR, REG32);
    lwrite(lw, R_LDR, 0x01000000);
    lwrite(lw, R_LVT_LINT0, LVT_MASKED);
    lwrite(lw, R_LVT_LINT1, LVT_MASKED);
    lwrite(lw, R_LVT_ERROR, LVT_MASKED);
    lwrite(lw, R_ESR, 0);
    lwrite(lw, R_ESR, 0);
    lwrite(lw, R_SVR, SVR_ON);

    // A rate of 0 means no PIT window ended or none was kept.
    if (calibrate(kd) == 0) {
        undo(kd, before);
        return false;
    }
    s.timer_on = 1;
    timer_start(kd, rate);
    // The timer must be seen counting; otherwise it is masked and stopped and the boot state
    // restored.
    if (timer_running(kd)) return true;
    lwrite(lw, R_LVT_TIMER, LVT_MASKED);
    lwrite(lw, R_TIMER_INIT, 0);
    s.timer_on = 0;
    undo(kd, before);
    return false;
}

void core_init(Kd kd, u64 cpu) {
    enable_msr();
    u64 w = window(kd);
    lwrite(w, R_TPR, 0);
    lwrite(w, R_DFR, REG32);
    // Logical id bit 24 + cpu, one bit per CPU; cpu 8 and above leave the LDR unwritten.
    if (cpu < 8) lwrite(w, R_LDR, 1ull << (24 + cpu));
    // Unlike init, this leaves the timer masked.
    lwrite(w, R_LVT_TIMER, LVT_MASKED);
    lwrite(w, R_LVT_LINT0, LVT_MASKED);
    lwrite(w, R_LVT_LINT1, LVT_MASKED);
    lwrite(w, R_LVT_ERROR, LVT_MASKED);
    lwrite(w, R_ESR, 0);
    lwrite(w, R_ESR, 0);
    lwrite(w, R_SVR, SVR_ON);
}

// The host may stop the machine at any moment (a busy host under emulation
// does so for tens of milliseconds): a stop between the PIT's start and the
// first count read, or between the PIT's end and the last, stretches or
// shortens the 10 ms window. Both ends are bracketed by TSC reads; a window
// whose brackets take a noticeable part of it is measured again, and after
// CALIBRATE_TRIES the one with the narrowest brackets is kept.
Window measure_window(u64 w) {
    // counts 0 and an all-ones slack mark a failed window, which any clean measurement beats.
    Window m{0, 0, ~0ull, false};
    // Arming the PIT and the first count read sit inside one pair of TSC stamps.
    pit::Stamp s = pit::stamp([&] {
        pit_arm();
        return lread(w, R_TIMER_CURRENT);
    });
    pit::Stamp e = pit::after_end(PIT_POLLS, s.after, [&] { return lread(w, R_TIMER_CURRENT); }, &m.ended);
    u64 a = s.before, b = s.after, low = e.before, r = e.after, c0 = s.value, c1 = e.value;
    // A PIT that never ended or TSC stamps out of order leave counts 0.
    if (!m.ended || b < a || low < b || r < low) return m;
    // Midpoints of the two brackets.
    m.cycles = (low + (r - low) / 2) - (a + (b - a) / 2);
    m.slack = (b - a) + (r - low);
    // The timer counts down from its initial count; a later value that is not smaller leaves
    // counts 0.
    if (c1 < c0) m.counts = c0 - c1;
    return m;
}

bool window_clean(const Window& m) { return m.counts != 0 && m.slack <= m.cycles / CLEAN_PARTS; }

u64 calibrate(Kd kd) {
    u64 w = window(kd);
    if (w == 0) return 0;
    lwrite(w, R_TIMER_DIVIDE, DIVIDE_16);
    lwrite(w, R_LVT_TIMER, LVT_MASKED);
    // The APIC timer runs free through all windows; each reads it twice.
    lwrite(w, R_TIMER_INIT, REG32);
    Window best{0, 0, ~0ull, false};
    // Stops at the first clean window or after CALIBRATE_TRIES.
    for (u64 i = 0; i < CALIBRATE_TRIES && !window_clean(best); ++i) {
        Window m = measure_window(w);
        // A PIT that never ended will not end next time either.
        if (!m.ended) break;
        // A window in which the timer counted beats one in which it did not.
        bool better = best.counts == 0 ? m.counts != 0 || m.slack < best.slack
                                       : m.counts != 0 && m.slack < best.slack;
        if (better) best = m;
    }
    lwrite(w, R_TIMER_INIT, 0);
    // ended stays false only when no measured window was ever kept.
    if (!best.ended) return 0;

    // Counts in 10 ms times 100 give counts per second: 62500 counts give 6,250,000.
    u64 rate = best.counts * 100;
    u64 tsc_rate = 0;
    if (!mul_ok(best.cycles, u64{100}, &tsc_rate)) tsc_rate = 0;
    State& s = st(kd);
    s.timer_rate = rate;
    s.tsc_rate = tsc_rate;
    return rate;
}

u64 timer_count(u64 timer_rate, u64 rate) {
    // E.g. timer_rate 6,250,000 at 100 Hz gives 62500; a rate above timer_rate clamps to 1, and
    // the count never exceeds 32 bits.
    u64 count = timer_rate / rate;
    if (count < 1) count = 1;
    if (count > REG32) count = REG32;
    return count;
}

void timer_start(Kd kd, u64 rate) {
    State& s = st(kd);
    u64 count = timer_count(s.timer_rate, rate);
    s.initial_count = count;
    lwrite(s.lapic_window, R_TIMER_DIVIDE, DIVIDE_16);
    lwrite(s.lapic_window, R_LVT_TIMER, LVT_TIMER_PERIODIC);
    lwrite(s.lapic_window, R_TIMER_INIT, count);
}

void timer_stop(Kd kd) {
    u64 w = window(kd);
    lwrite(w, R_LVT_TIMER, LVT_MASKED);
    lwrite(w, R_TIMER_INIT, 0);
}

bool timer_running(Kd kd) {
    u64 w = window(kd);
    u64 before = lread(w, R_TIMER_CURRENT);
    // About 1 ms of TSC when its rate is known, else a fixed number of pause loops; a timer that
    // moved in that time is running.
    u64 hz = tsc_hz(kd);
    if (hz != 0) {
        u64 wait = hz / 1000, t0 = tsc();
        while (wrap_sub(tsc(), t0) < wait) arch::pause();
    } else {
        for (u64 i = 0; i < IDLE_PASSES; ++i) arch::pause();
    }
    return lread(w, R_TIMER_CURRENT) != before;
}

void eoi(Kd kd) { lwrite(st(kd).lapic_window, R_EOI, 0); }

void ipi(Kd kd, u64 dest, u64 command) {
    u64 w = window(kd);
    // The destination goes into the high half first because the write to the low half sends the
    // IPI.
    lwrite(w, R_ESR, 0);
    lwrite(w, R_ICR_HI, (dest & 0xFF) << 24);
    lwrite(w, R_ICR_LO, command & 0xFFFFF);
    // Waits up to ICR_POLLS reads for the delivery-status bit to clear, then returns either way.
    for (u64 i = 0; i < ICR_POLLS; ++i)
        if ((lread(w, R_ICR_LO) & ICR_PENDING) == 0) return;
}

u64 id(Kd kd) { return (lread(window(kd), R_ID) >> 24) & 0xFF; }

bool active(Kd kd) { return st(kd).timer_on != 0; }
u64 hz(Kd kd) { return st(kd).timer_rate; }
u64 spurious(Kd kd) { return st(kd).spurious_count; }
u64 lapic(Kd kd) { return st(kd).lapic_window; }
u64 window(Kd kd) { return st(kd).lapic_window; }
u64 lapic_phys(Kd kd) { return st(kd).lapic_phys; }
u64 ioapic(Kd kd) { return st(kd).ioapic_window; }
u64 tsc_hz(Kd kd) { return st(kd).tsc_rate; }

u64 spurious_hit(Kd kd) {
    return kstate::add(kd, layout::APIC_STATE + __builtin_offsetof(State, spurious_count), 1);
}

u64 lread(u64 win, u64 reg) {
    if (win == 0) return 0;
    return arch::dev_read32(win + reg);
}

void lwrite(u64 win, u64 reg, u64 value) {
    if (win == 0) return;
    arch::dev_write32(win + reg, narrow<u32>(value));
}

// ---- Time-stamp counter, PIT channel 2, PM timer, MSRs ----

u64 tsc() { return arch::cycles(); }

// The quotient and remainder are scaled apart so tsc_delta times PM_HZ is never formed: 7,000,000
// cycles over 3,579,545 ticks gives 3,579,545 plus 3,420,455, i.e. 7,000,000 Hz.
u64 pm_rate(u64 tsc_delta, u64 elapsed) {
    if (elapsed == 0) return 0;
    u64 whole = 0, part = 0, sum = 0;
    if (!mul_ok(tsc_delta / elapsed, PM_HZ, &whole)) return 0;
    part = (tsc_delta % elapsed) * PM_HZ / elapsed;
    if (!add_ok(whole, part, &sum)) return 0;
    return sum;
}

u64 tsc_gegen_pm(u64 port, u64 width) {
    if (port == 0 || port > 0xFFFF) return 0;
    // m is the counter's wrap modulus; adding it before the subtraction and masking keeps a
    // wrapped difference right.
    u64 m = 1ull << (width > 32 ? 32 : width);
    u64 p0 = pm_read(port, width), t0 = tsc();
    u64 elapsed = 0;
    // Polls until 100 ms of PM ticks pass or PM_POLLS reads run out; too few ticks returns 0.
    for (u64 i = 0; i < PM_POLLS && elapsed < PM_TICKS_100MS; ++i)
        elapsed = wrap_sub(pm_read(port, width) + m, p0) & (m - 1);
    u64 t1 = tsc();
    if (elapsed < PM_TICKS_100MS || t1 <= t0) return 0;
    return pm_rate(t1 - t0, elapsed);
}

u64 pm_read(u64 port, u64 width) {
    u64 v = in32(port);
    // Widths under 32 keep the low 24 bits.
    return width < 32 ? v & 0xFFFFFF : v;
}

u64 in32(u64 port) { return arch::dev_in32(narrow<u16>(port)); }

void pit_arm() { pit::arm(PIT_COUNT_10MS); }

bool pit_wait() {
    for (u64 i = 0; i < PIT_POLLS; ++i)
        if (pit::ended()) return true;
    return false;
}

u64 rdmsr(u64 reg) { return machine::msr_read(narrow<u32>(reg)); }
void wrmsr(u64 reg, u64 value) { machine::msr_write(narrow<u32>(reg), value); }

// ---- IO-APIC ----

u64 ioread(u64 win, u64 index) {
    if (win == 0) return REG32;
    // IO-APIC access is indirect: the register index at the window, then its data at offset 0x10.
    arch::dev_write32(win, static_cast<u32>(index & 0xFF));
    return arch::dev_read32(win + IOAPIC_DATA);
}

void iowrite(u64 win, u64 index, u64 value) {
    if (win == 0) return;
    arch::dev_write32(win, static_cast<u32>(index & 0xFF));
    arch::dev_write32(win + IOAPIC_DATA, narrow<u32>(value));
}

u64 ioapic_entries(Kd kd) {
    u64 v = ioread(ioapic(kd), IOAPIC_VERSION);
    if (v == REG32) return 0;
    // Bits 16 to 23 hold the highest entry index: 0x00170020 gives 24 entries; an IO-APIC that
    // does not answer gives 0.
    return ((v >> 16) & 0xFF) + 1;
}

u64 redir_low(u64 vector, bool level, bool active_low) {
    return (vector & 0xFF) | (active_low ? REDIR_ACTIVE_LOW : 0) | (level ? REDIR_LEVEL : 0);
}

// A GSI whose register index does not fit the 8-bit index register would
// land on the IO-APIC's own id, version or arbitration register.
void route(Kd kd, u64 gsi, u64 vector, u64 dest, bool level, bool active_low) {
    if (gsi >= IOAPIC_ADDRESSABLE) return;
    u64 w = ioapic(kd);
    // The destination is written first, so the low write that sets the vector and clears the mask
    // bit finds it already in place.
    iowrite(w, redir_reg(gsi) + 1, (dest & 0xFF) << 24);
    iowrite(w, redir_reg(gsi), redir_low(vector, level, active_low));
}

u64 gsi_entry(Kd kd, u64 gsi) {
    if (gsi >= IOAPIC_ADDRESSABLE) return REG32;
    return ioread(ioapic(kd), redir_reg(gsi));
}

void mask_gsi(Kd kd, u64 gsi) {
    if (gsi >= IOAPIC_ADDRESSABLE) return;
    u64 w = ioapic(kd);
    // Read, modify, write keeps the entry's vector and mode while masking it.
    iowrite(w, redir_reg(gsi), ioread(w, redir_reg(gsi)) | REDIR_MASKED);
}

void pic_off() {
    // Masks every line of both PICs, with an I/O delay after each write.
    arch::dev_out8(0x21, 0xFF);
    serial::io_wait();
    arch::dev_out8(0xA1, 0xFF);
    serial::io_wait();
    // IMCR: legacy interrupt lines to the APIC.
    arch::dev_out8(0x22, 0x70);
    arch::dev_out8(0x23, 0x01);
}

// ---- Suspend state ----

u64 s3_lreg(u64 i) {
    // Index 7 and above read the timer LVT, so s3_save's eight reads are these seven registers and
    // R_LVT_TIMER.
    constexpr u64 regs[7] = {R_TPR, R_LDR, R_DFR, R_LVT_LINT0, R_LVT_LINT1, R_LVT_ERROR, R_TIMER_DIVIDE};
    return i < 7 ? regs[i] : R_LVT_TIMER;
}

void s3_put(u64 area, u64 i, u64 v) { kstate::set(area, 8 * index_in(i, S3_AREA_WORDS), v); }
u64 s3_get(u64 area, u64 i) { return kstate::get(area, 8 * index_in(i, S3_AREA_WORDS)); }

// An entry took when only bit 12 (delivery status), bit 14 (remote IRR) or bits above 31 differ.
bool s3_entry_took(u64 saved, u64 now) { return ((saved ^ now) & 0xFFFFAFFF) == 0; }

u64 s3_save(Kd kd, u64 area) {
    // Word 0 is zeroed first, so an inactive APIC leaves an area whose entry count is 0.
    s3_put(area, 0, 0);
    if (!active(kd)) return 0;
    u64 w = window(kd), io = ioapic(kd);
    s3_put(area, 1, rdmsr(IA32_APIC_BASE));
    s3_put(area, 2, lread(w, R_SVR));
    s3_put(area, 3, lread(w, R_TIMER_INIT));
    for (u64 i = 0; i < 8; ++i) s3_put(area, 4 + i, lread(w, s3_lreg(i)));
    u64 n = ioapic_entries(kd);
    if (n > IOAPIC_ADDRESSABLE) n = IOAPIC_ADDRESSABLE;
    for (u64 i = 0; i < n; ++i) {
        // Area layout: word 0 the entry count, 1 the MSR, 2 the SVR, 3 the timer count, 4 to 11
        // the LVT registers, and each IO-APIC entry at the word index of its register, 0x10 up to
        // 0xFF.
        s3_put(area, redir_reg(i), ioread(io, redir_reg(i)));
        s3_put(area, redir_reg(i) + 1, ioread(io, redir_reg(i) + 1));
    }
    s3_put(area, 0, n);
    return n;
}

u64 s3_restore(Kd kd, u64 area) {
    if (!active(kd)) return 0;
    u64 w = window(kd), io = ioapic(kd);
    // The MSR goes first, then the LVTs and divider, the error status, the SVR and the IO-APIC
    // entries high half first; the timer count comes last, after its LVT and divider are back.
    wrmsr(IA32_APIC_BASE, s3_get(area, 1));
    for (u64 i = 0; i < 8; ++i) lwrite(w, s3_lreg(i), s3_get(area, 4 + i) & REG32);
    lwrite(w, R_ESR, 0);
    lwrite(w, R_ESR, 0);
    lwrite(w, R_SVR, s3_get(area, 2) & REG32);
    u64 n = s3_get(area, 0);
    if (n > IOAPIC_ADDRESSABLE) n = IOAPIC_ADDRESSABLE;
    for (u64 i = 0; i < n; ++i) {
        iowrite(io, redir_reg(i) + 1, s3_get(area, redir_reg(i) + 1) & REG32);
        iowrite(io, redir_reg(i), s3_get(area, redir_reg(i)) & REG32);
    }
    pic_off();
    lwrite(w, R_TIMER_INIT, s3_get(area, 3) & REG32);
    // Counts entries that read back different from what was saved, status bits aside; 0 means
    // every entry took.
    u64 bad = 0;
    for (u64 i = 0; i < n; ++i)
        if (!s3_entry_took(s3_get(area, redir_reg(i)), ioread(io, redir_reg(i)))) ++bad;
    return bad;
}

}  // namespace apic
