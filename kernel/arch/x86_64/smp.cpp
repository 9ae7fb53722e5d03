/*
 * Brings up the other CPUs and coordinates them. `probe` registers the boot CPU and every
 * ACPI-listed CPU, and `start` copies the start code into a low page. `one` then wakes each AP
 * with IPIs and waits for its flag and its online mark. An AP runs `ap_main`, which loads its own
 * GDT and TSS and then loops in `phases`. The boot CPU drives every self-test through `run_phase`:
 * it resets the `S_DONE` count, publishes a phase number in `S_PHASE`, runs its own share, and
 * waits until `S_DONE` reaches the online count. All shared counters live in the SMP area of kdata
 * or in the per-CPU records.
 */
#include "kernel/arch/x86_64/smp.hpp"

#include "kernel/acpi/acpi.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/arch/x86_64/guard.hpp"
#include "kernel/arch/x86_64/idt.hpp"
#include "kernel/arch/x86_64/user.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"

// The offsets must fit inside the SMP area. The frame table, 8 rows of `FRAMES_EACH` words, must
// end before `S_FS_EXPECTED`.
static_assert(smp::S_END <= layout::SMP_AREA_END - layout::SMP_AREA);
static_assert(smp::S_FRAME_TABLE + 8 * smp::FRAMES_EACH * 8 <= smp::S_FS_EXPECTED);

namespace smp {

namespace {

// Outside kdata: the stack run of each AP, and the frame race's counters.
u64 ap_stack_table[8];
// Accumulated by `frames_check` across all passes of one `frames` run, and reset at its start.
u64 frames_zero_count;
u64 frames_freed_count;

// Caps the "ring" figure that `lograce` prints.
constexpr u64 LOG_RING = 510;

void kv(const char* key, u64 v) {
    serial::puts(key);
    serial::dec(v);
}

// Both the boot CPU and the APs read and write these words concurrently, so every access goes
// through the atomics.
u64 load(Kd kd, u64 off) { return machine::atomic_load(sp(kd, off)); }
void store(Kd kd, u64 off, u64 v) { machine::atomic_store(sp(kd, off), v); }

u64 frame_word(Kd kd, u64 j) { return sp(kd, S_FRAME_TABLE + 8 * j); }

// Row of the frame table for a CPU: its rank among the online CPUs, so the
// rows the boot CPU examines are exactly the rows that were filled even when
// an AP in the middle failed to start.
u64 rank_of(Kd kd, u64 c) {
    // For example, with CPUs 0, 1 and 3 online and CPU 2 failed, CPU 3 gets row 2. Only CPUs below
    // `c` are counted, so CPU 0 always gets row 0.
    u64 r = 0;
    for (u64 i = 0; i < c && i < cpu::MAX; ++i)
        if (cpu::online(kd, i)) ++r;
    return r;
}

}  // namespace

// ---- Options and accessors ----

u64 find(u64 text, const char* word, u64 len) {
    // A plain substring search, byte by byte, in NUL-terminated text. It returns the address of
    // the first match or 0. Word boundaries are not checked.
    if (text == 0 || len == 0) return 0;
    for (u64 a = text; kstate::get8(a) != 0; ++a) {
        u64 k = 0;
        while (k < len && kstate::get8(a + k) == static_cast<u8>(word[k])) ++k;
        if (k == len) return a;
    }
    return 0;
}

u64 mode_of(u64 cmd) {
    if (cmd == 0) return 0;
    struct W {
        const char* w;
        u64 len, bits;
    };
    // Because matching is by substring, "nolockall" also matches "nolock" and sets both bits.
    // "fsblind" does not contain "fsrace", so its entry carries `OPT_FSRACE` itself.
    const W words[] = {{"nosmp", 5, OPT_NOSMP},     {"nolock", 6, OPT_NOLOCK},
                       {"smplong", 7, OPT_SMPLONG}, {"nolockall", 9, OPT_NOLOCKALL},
                       {"fsrace", 6, OPT_FSRACE},   {"fsblind", 7, OPT_FSRACE | OPT_FSBLIND},
                       {"lograce", 7, OPT_LOGRACE}};
    u64 m = 0;
    for (const W& w : words)
        if (find(cmd, w.w, w.len) != 0) m |= w.bits;
    return m;
}

void parse(Kd kd, u64 cmd) { sset(kd, S_MODE, mode_of(cmd)); }
u64 mode(Kd kd) { return sget(kd, S_MODE); }
bool on(Kd kd, u64 mask) { return (mode(kd) & mask) != 0; }

// `sp` returns an absolute address for the atomics, while `sget` and `sset` take offsets within
// the SMP area.
u64 sp(Kd kd, u64 off) { return kd + layout::SMP_AREA + off; }
u64 sget(Kd kd, u64 off) { return kstate::get(kd, layout::SMP_AREA + off); }
void sset(Kd kd, u64 off, u64 v) { kstate::set(kd, layout::SMP_AREA + off, v); }
u64 at(u64 table, u64 i) { return kstate::get(table, 8 * i); }
u64 tv(u64 table, u64 i) { return at(table, i); }
u64 yes(bool v) { return v ? 1 : 0; }

Body body_for(u64 p) {
    // The tests run in order. Any nonzero phase not matched earlier falls through to the glyph
    // body.
    if (p == 0) return Body::none;
    if (p == PH_BENCH) return Body::bench;
    if (p == PH_STRESS) return Body::stress;
    if (p == PH_FRAMES || p >= PH_FRAME_FIRST) return Body::frames;
    if (p == PH_JOIN) return Body::join;
    if (p == PH_FSRACE) return Body::fsrace;
    if (p == PH_LOGRACE) return Body::lograce;
    return Body::glyph;
}

// Only CPUs 0 to 7 have a slot. Other indexes read 0, and writes to them are ignored.
u64 stack_base(u64 c) { return c < 8 ? ap_stack_table[c] : 0; }
void stack_base_set(u64 c, u64 base) {
    if (c < 8) ap_stack_table[c] = base;
}

void wache_malen(u64 first, u64 end) {
    // Only whole 8-byte words that end at or before `end` are painted.
    for (u64 a = first; a + 8 <= end; a += 8) kstate::set(a, 0, GUARD_PATTERN);
}

u64 wache_brueche(Kd) {
    u64 n = 0;
    // CPU 0 is skipped, and each AP is counted at most once. The scan covers the lowest page of
    // the stack run, the page that `one` painted. The stack grows down from the top, so a changed
    // word there means the stack reached its deepest page.
    for (u64 i = 1; i < 8; ++i) {
        u64 base = ap_stack_table[i];
        if (base == 0) continue;
        for (u64 a = base; a < base + 4096; a += 8)
            if (kstate::get(a, 0) != GUARD_PATTERN) {
                ++n;
                break;
            }
    }
    return n;
}

// ---- Probe and start ----

u64 probe(Kd kd) {
    cpu::set_lapic(kd, apic::window(kd));
    return register_all(kd, apic::id(kd), acpi::find(kd));
}

u64 register_all(Kd kd, u64 boot, u64 n) {
    // The boot CPU is registered first, so it gets index 0. ACPI entries equal to the boot ID or
    // to `NO_CPU` are skipped so that no CPU is registered twice.
    cpu::register_(kd, boot);
    for (u64 i = 0; i < n; ++i) {
        u64 id = acpi::cpus(kd, i);
        if (id == boot || id == acpi::NO_CPU) continue;
        cpu::register_(kd, id);
    }
    cpu::set_online(kd, 0, 1);
    return cpu::count(kd);
}

u64 present(Kd kd) { return cpu::count(kd); }

// With the TSC rate known, the delay is counted in cycles: for example, 2,400,000,000 Hz and 200
// µs give 2400 × 200 = 480,000 cycles. Without a rate, it falls back to `us * 100` pause
// instructions.
u64 pauses_for(u64 hz, u64 us, u64* cycles) {
    if (hz == 0) {
        *cycles = 0;
        return us * 100;
    }
    *cycles = hz / 1000000 * us;
    return 0;
}

void udelay(Kd kd, u64 us) {
    u64 cycles = 0;
    u64 pauses = pauses_for(apic::tsc_hz(kd), us, &cycles);
    if (pauses != 0) {
        for (u64 i = 0; i < pauses; ++i) arch::pause();
        return;
    }
    u64 t0 = apic::tsc();
    while (wrap_sub(apic::tsc(), t0) < cycles) arch::pause();
}

void wake(Kd kd, u64 apic_id, u64 vector) {
    // The last two IPIs carry `vector` = `base >> 12`, the page number of the copied start code.
    // For example, a base of 0x8000 gives vector 8.
    apic::ipi(kd, apic_id, 0xC500);
    udelay(kd, 200);
    apic::ipi(kd, apic_id, 0x8500);
    udelay(kd, 10000);
    apic::ipi(kd, apic_id, 0x600 | vector);
    udelay(kd, 200);
    apic::ipi(kd, apic_id, 0x600 | vector);
    udelay(kd, 200);
}

void fill_common(u64 param, u64 cr3, u64 kd, u64 entry) {
    // The fields shared by all APs. `fill_one` then writes the per-AP fields and clears `P_FLAG`,
    // so an AP's arrival shows as a nonzero flag.
    machine::atomic_store(param + P_CR3, cr3);
    machine::atomic_store(param + P_KDATA, kd);
    machine::atomic_store(param + P_ENTRY, entry);
}

void fill_one(u64 param, u64 stack_top, u64 c) {
    machine::atomic_store(param + P_STACK, stack_top);
    machine::atomic_store(param + P_CPU, c);
    machine::atomic_store(param + P_FLAG, 0);
}

void start(Kd kd) {
    u64 vectors = kstate::get(kd, layout::VECTORS);
    u64 sv = at(vectors, V_SMP_VECTORS);
    u64 code = tv(sv, SV_START), end = tv(sv, SV_END), base = tv(sv, SV_BASE), param = tv(sv, SV_PARAM);
    // The code must fit below the parameter block it shares a page with.
    if (end < code || end - code != START_CODE_BYTES || param < base + START_CODE_BYTES) return;
    sset(kd, S_TRAMPOLINE, base);
    // Copies the start code into the low page at `base`. The parameter block lies above it on the
    // same page.
    machine::copy_octets(base, code, end - code);
    fill_common(param, kstate::get(kd, layout::PAGE_ROOT), kd, at(vectors, V_AP_MAIN));
    u64 n = cpu::count(kd);
    // Index 0 is the boot CPU. There is a single parameter block, so APs are started strictly one
    // after another.
    for (u64 i = 1; i < n && i < cpu::MAX; ++i) one(kd, i, param, base);
}

void one(Kd kd, u64 c, u64 param, u64 base) {
    u64 run = mem::frame_run(kd, STACK_FRAMES);
    u64 table = mem::frame_alloc(kd);
    u64 ist = mem::frame_alloc(kd);
    // Index 8 or above also counts as a failure, because `ap_stack_table` has only 8 rows.
    // Whatever was allocated is returned before `S_FAILED` is incremented.
    if (run == 0 || table == 0 || ist == 0 || c >= 8) {
        if (run) mem::frame_free_run(kd, run, STACK_FRAMES);
        mem::frame_free(kd, table);
        mem::frame_free(kd, ist);
        kstate::add(kd, layout::SMP_AREA + S_FAILED, 1);
        return;
    }
    // The lowest page is painted before the AP can use the stack. The stack starts at `run +
    // STACK_RUN` and grows down toward that page.
    wache_malen(run, run + 4096);
    ap_stack_table[c] = run;
    u64 top = run + STACK_RUN;
    cpu::set(kd, c, cpu::BOOT_STACK, top);
    cpu::set(kd, c, cpu::GDT_FRAME, table);
    cpu::set(kd, c, cpu::IST_TOP, ist + 4096);
    fill_one(param, top, c);
    kstate::add(kd, layout::SMP_AREA + S_ATTEMPTED, 1);
    wake(kd, cpu::apic_id(kd, c), base >> 12);
    bool arrived = false;
    // Waits up to 2000 × 1 ms for the flag, then another 2000 × 1 ms for the online mark. Each
    // attempt adds to `S_FAILED` at most once.
    for (u64 i = 0; i < 2000; ++i) {
        if (machine::atomic_load(param + P_FLAG) != 0) {
            arrived = true;
            break;
        }
        udelay(kd, 1000);
    }
    if (!arrived) {
        kstate::add(kd, layout::SMP_AREA + S_FAILED, 1);
        return;
    }
    for (u64 i = 0; i < 2000 && !cpu::online(kd, c); ++i) udelay(kd, 1000);
    if (!cpu::online(kd, c)) kstate::add(kd, layout::SMP_AREA + S_FAILED, 1);
}

// ---- On the AP ----

void tables(Kd kd, u64 c) {
    u64 frame = cpu::get(kd, c, cpu::GDT_FRAME);
    u64 gdt = kstate::get(kd, layout::GDT);
    // Copies 8 descriptors (64 bytes, hence a limit of 0x3F) from the boot GDT. For example, a
    // frame at 0x12345000 gives a first word of 0x1234500000003F and a second word of 0.
    for (u64 i = 0; i < 8; ++i) kstate::set(frame, 8 * i, kstate::get(gdt, 8 * i));
    // Limit 0x3F, then the 64-bit base, unaligned after the 16-bit limit.
    kstate::set(frame, GDT_POINTER, 0x3F | (frame << 16));
    kstate::set(frame, GDT_POINTER + 8, frame >> 48);
    machine::lgdt(frame + GDT_POINTER);
    // RSP0 of the new TSS is this AP's boot stack, and IST1 is the top of its one-frame IST stack.
    idt::tss_install(frame, frame + TSS_OFFSET, cpu::get(kd, c, cpu::BOOT_STACK),
                     cpu::get(kd, c, cpu::IST_TOP));
    cpu::set(kd, c, cpu::TSS_ADDR, frame + TSS_OFFSET);
    // All CPUs load the same IDT.
    machine::lidt(kd + layout::IDT_DESCRIPTOR);
}

void ap_main(Kd kd, u64 c) {
    // Descriptor tables come first, and the CPU is marked online only after every setup step. The
    // barrier makes earlier writes visible before the phase loop. `phases` never returns.
    tables(kd, c);
    guard::apply_here(kd);
    fpu::apply_here(kd);
    user::setup_here(kd, cpu::record(kd, c));
    gs_test(kd, c);
    apic::core_init(kd, c);
    cpu::set_online(kd, c, 1);
    machine::barrier();
    phases(kd, c);
}

void gs_test(Kd kd, u64 c) {
    // When `sched::gs_luege_an` is nonzero, every AP points GS at CPU 0's record. The check that
    // follows then reports a mismatch for that AP.
    if (sched::gs_luege_an() != 0 && c != 0) user::gs_set(cpu::record(kd, 0));
    sched::gs_melden(c, user::gs_base() == cpu::record(kd, c));
}

void run_body(Kd kd, u64 c, u64 p) {
    switch (body_for(p)) {
        case Body::bench:
            bench_core(kd, c);
            break;
        case Body::stress:
            stress_core(kd, c);
            break;
        case Body::frames:
            frames_core(kd, c);
            break;
        case Body::lograce:
            lograce_core(kd, c);
            break;
        case Body::fsrace:
            fsrace_core(kd, c);
            break;
        case Body::glyph:
            grace_core(kd, c);
            break;
        default:
            break;
    }
}

void phases(Kd kd, u64 c) {
    // An AP acts only when the phase number changes, so publishing the same number twice runs
    // nothing. This is why the frame and glyph passes add the pass number to the phase. On
    // `PH_JOIN`, `scheduler_core` counts itself and never returns, so the lines after it do not
    // run.
    u64 last = 0;
    for (;;) {
        u64 p = load(kd, S_PHASE);
        if (p != last) {
            if (p == PH_JOIN) scheduler_core(kd, c);
            run_body(kd, c, p);
            machine::atomic_fetch_add(sp(kd, S_DONE), 1);
            last = p;
        }
        gfx::leser_tick(kd);
        arch::pause();
    }
}

void run_phase(Kd kd, u64 c, u64 p) {
    // `S_DONE` is zeroed before the phase is published, with a barrier between, so an AP's
    // increment cannot be wiped out. The online count is sampled once, and the wait ends after
    // `PHASE_WAIT` pauses even if some CPUs never finish.
    u64 n = cpu::online_count(kd);
    store(kd, S_DONE, 0);
    machine::barrier();
    store(kd, S_PHASE, p);
    if (p == PH_JOIN) sset(kd, S_JOINED, 1);
    if (p != PH_JOIN) run_body(kd, c, p);
    machine::atomic_fetch_add(sp(kd, S_DONE), 1);
    for (u64 i = 0; i < PHASE_WAIT && load(kd, S_DONE) < n; ++i) arch::pause();
}

void scheduler_core(Kd kd, u64 c) {
    u64 slot = sched::adopt(kd, sched::KIND_IDLE, 1, cpu::get(kd, c, cpu::BOOT_STACK));
    // Turns the running boot stack into this CPU's idle task.
    if (slot == 0) {
        // No task record of its own: this CPU must never switch, since a
        // switch would save its context into slot 0, the boot task's.
        machine::atomic_fetch_add(sp(kd, S_DONE), 1);
        for (;;) arch::pause();
    }
    cpu::set(kd, c, cpu::CURRENT, slot);
    cpu::set(kd, c, cpu::IDLE, slot);
    machine::barrier();
    machine::atomic_fetch_add(sp(kd, S_DONE), 1);
    // The timer starts only after `CURRENT` and `IDLE` are set, so the first tick finds a task.
    apic::timer_start(kd, 100);
    idt::enable();
    for (;;) {
        cpu::add(kd, c, cpu::AP_LOOPS, 1);
        for (u64 i = 0; i < 256; ++i) gfx::leser_tick(kd);
        sched::yield_now(kd);
        idt::halt();
    }
}

u64 frueh_start(Kd kd) {
    // Returns 1 when there is no local APIC or "nosmp" is set. Probing happens once. After
    // starting the APs it joins them straight into scheduling, so `stage` later skips its
    // measurements.
    if (!apic::active(kd) || on(kd, OPT_NOSMP)) return 1;
    if (sget(kd, S_PROBED) != 0) return cpu::online_count(kd);
    u64 n = probe(kd);
    sset(kd, S_PROBED, 1);
    if (n <= 1) return 1;
    start(kd);
    run_phase(kd, 0, PH_JOIN);
    udelay(kd, 20000);
    u64 online = cpu::online_count(kd);
    kv("smp: frueh online=", online);
    kv(" of ", n);
    serial::nl();
    return online;
}

// ---- Self-tests ----

u64 grind(u64 steps) {
    u64 x = 0x243F6A8885A308D3ull;
    // Each step is a wrapping multiply-add followed by a xorshift. Its result feeds `BENCH_XOR`,
    // so the work has an observable result.
    for (u64 k = 0; k < steps; ++k) {
        x = wrap_add<u64>(wrap_mul<u64>(x, 0x5851F42D4C957F2Dull), 0x14057B7EF767814Full);
        x ^= x >> 33;
    }
    return x;
}

u64 step_size(Kd kd) { return on(kd, OPT_SMPLONG) ? 32000000 : 8000000; }
// Returns 0 when more arrived than expected.
u64 lost_of(u64 want, u64 got) { return got > want ? 0 : want - got; }
u64 ms_of(u64 cycles, u64 hz) {
    // For example, `hz` = 2,000,000,000 gives 2,000,000 cycles per ms, so 500,000,000 cycles is
    // 250 ms. Any `hz` below 1000 returns 0.
    u64 per_ms = hz / 1000;
    return per_ms == 0 ? 0 : cycles / per_ms;
}

void bench_core(Kd kd, u64 c) {
    u64 t0 = apic::tsc(), units = 0, sum = 0, step = step_size(kd);
    for (;;) {
        // Each `fetch_add` claims one unit for exactly one CPU. Across all CPUs, the units sum to
        // exactly `BENCH_UNITS`, which the "sum=" line shows.
        u64 u = machine::atomic_fetch_add(sp(kd, S_BENCH_NEXT), 1);
        if (u >= BENCH_UNITS) break;
        sum ^= grind(step);
        ++units;
    }
    machine::atomic_store(cpu::record(kd, c) + cpu::BENCH_UNITS, units);
    machine::atomic_store(cpu::record(kd, c) + cpu::BENCH_XOR, sum);
    machine::atomic_store(cpu::record(kd, c) + cpu::BENCH_TSC, wrap_sub(apic::tsc(), t0));
}

void bench(Kd kd) {
    u64 n = cpu::online_count(kd);
    sset(kd, S_BENCH_UNITS, BENCH_UNITS);
    store(kd, S_BENCH_NEXT, 0);
    // The timer is stopped so that its ticks do not take time from the measured interval.
    apic::timer_stop(kd);
    u64 t0 = apic::tsc();
    run_phase(kd, 0, PH_BENCH);
    u64 t1 = apic::tsc();
    apic::timer_start(kd, 100);
    sset(kd, S_BENCH_T0, t0);
    sset(kd, S_BENCH_T1, t1);
    u64 cycles = wrap_sub(t1, t0);
    kv("smp: bench cores=", n);
    kv("  units=", BENCH_UNITS);
    kv("  step=", step_size(kd));
    kv("  cycles=", cycles);
    kv("  ms=", ms_of(cycles, apic::tsc_hz(kd)));
    serial::nl();
    u64 count = cpu::count(kd);
    serial::puts("smp: percore");
    for (u64 i = 0; i < count && i < cpu::MAX; ++i) {
        kv("  c", i);
        kv("=", cpu::get(kd, i, cpu::BENCH_TSC));
    }
    serial::nl();
    serial::puts("smp: shares");
    u64 total = 0;
    for (u64 i = 0; i < count && i < cpu::MAX; ++i) {
        u64 u = cpu::get(kd, i, cpu::BENCH_UNITS);
        total += u;
        kv("  c", i);
        kv("=", u);
    }
    kv("  sum=", total);
    serial::nl();
}

void stress_core(Kd kd, u64 c) {
    u64 counter = sp(kd, S_STRESS);
    // Each CPU adds `STRESS_ROUNDS`. With 4 CPUs, `want` is `4 * STRESS_ROUNDS`, and any shortfall
    // in `got` is printed as "lost".
    for (u64 i = 0; i < STRESS_ROUNDS; ++i) {
        LockGuard g(atomic::LOCK_SMP_TEST, c);
        // A plain load and store with a gap: without the lock, updates are lost.
        u64 v = kstate::get(counter, 0);
        for (u64 k = 0; k < 6; ++k) arch::pause();
        kstate::set(counter, 0, wrap_add<u64>(v, 1));
    }
}

void stress(Kd kd) {
    u64 n = cpu::online_count(kd);
    store(kd, S_STRESS, 0);
    run_phase(kd, 0, PH_STRESS);
    u64 want = STRESS_ROUNDS * n, got = load(kd, S_STRESS);
    kv("smp: stress want=", want);
    kv("  got=", got);
    kv("  lost=", lost_of(want, got));
    kv("  locks=", atomic::lock_takes(atomic::LOCK_SMP_TEST));
    kv("  spins=", atomic::lock_spins(atomic::LOCK_SMP_TEST));
    serial::nl();
}

void frames_core(Kd kd, u64 c) {
    u64 row = rank_of(kd, c);
    // Only rows 0 to 7 exist in the table.
    if (row >= 8) return;
    for (u64 k = 0; k < FRAMES_EACH; ++k)
        machine::atomic_store(frame_word(kd, FRAMES_EACH * row + k), mem::frame_alloc(kd));
}

u64 frames_check(Kd kd, u64 wanted, u64* zero, u64* freed, bool free_them) {
    u64 dups = 0;
    // Each slot is compared with all earlier slots. A repeat counts as a duplicate and is not
    // freed again, so each distinct frame is freed once. For example, `A, B, A, 0` gives 1
    // duplicate, 1 zero and 2 freed.
    for (u64 j = 0; j < wanted && j < 8 * FRAMES_EACH; ++j) {
        u64 f = machine::atomic_load(frame_word(kd, j));
        if (f == 0) {
            ++*zero;
            continue;
        }
        bool seen = false;
        for (u64 k = 0; k < j && !seen; ++k) seen = machine::atomic_load(frame_word(kd, k)) == f;
        if (seen) {
            ++dups;
            continue;
        }
        if (free_them) mem::frame_free(kd, f);
        ++*freed;
    }
    return dups;
}

u64 frames_pass(Kd kd, u64 wanted, u64 pass) {
    // The table is cleared first, so a slot no CPU filled reads 0 and is counted under "zero".
    for (u64 j = 0; j < 8 * FRAMES_EACH; ++j) machine::atomic_store(frame_word(kd, j), 0);
    run_phase(kd, 0, PH_FRAME_FIRST + pass);
    return frames_check(kd, wanted, &frames_zero_count, &frames_freed_count, true);
}

u64 frames_zero() { return frames_zero_count; }
u64 frames_freed() { return frames_freed_count; }

void frames(Kd kd) {
    u64 n = cpu::online_count(kd);
    u64 wanted = FRAMES_EACH * n;
    frames_zero_count = 0;
    frames_freed_count = 0;
    u64 dups = 0, hits = 0;
    // `hits` counts the passes that found at least one duplicate.
    for (u64 pass = 0; pass < FRAME_PASSES; ++pass) {
        u64 d = frames_pass(kd, wanted, pass);
        dups += d;
        if (d != 0) ++hits;
    }
    sset(kd, S_FRAME_DUPS, dups);
    kv("smp: frames got=", wanted);
    kv("  dups=", dups);
    kv("  zero=", frames_zero_count);
    kv("  freed=", frames_freed_count);
    kv("  rounds=", FRAME_PASSES);
    kv("  hits=", hits);
    serial::nl();
}

void fsrace_core(Kd kd, u64 c) {
    if (c >= 8) return;
    // Each CPU gets its own expected value from the table that `fsrace` fills.
    u64 bad = fs::race_core(kd, c, load(kd, S_FS_EXPECTED + 8 * c), load(kd, S_FS_READS), load(kd, S_FS_BLIND) != 0);
    store(kd, S_FS_ERRORS + 8 * c, bad);
}

void fsrace(Kd kd) {
    if (!on(kd, OPT_FSRACE)) return;
    u64 blind = yes(on(kd, OPT_FSBLIND));
    sset(kd, S_FS_BLIND, blind);
    sset(kd, S_FS_READS, FS_READS);
    // All 8 slots are prepared, whether or not their CPU is online.
    for (u64 i = 0; i < 8; ++i) {
        store(kd, S_FS_EXPECTED + 8 * i, fs::race_soll(kd, i));
        store(kd, S_FS_ERRORS + 8 * i, 0);
    }
    u64 n = cpu::online_count(kd);
    run_phase(kd, 0, PH_FSRACE);
    u64 total = 0, count = cpu::count(kd);
    for (u64 i = 0; i < count && i < cpu::MAX; ++i)
        if (cpu::online(kd, i)) total += load(kd, S_FS_ERRORS + 8 * i);
    kv("smp: fsrace kerne=", n);
    kv("  runden=", FS_READS);
    kv("  blind=", blind);
    kv("  fehler=", total);
    serial::nl();
    serial::puts("smp: fsrace ");
    for (u64 i = 0; i < count && i < cpu::MAX; ++i) {
        if (!cpu::online(kd, i)) continue;
        kv("  c", i);
        kv("  inode=", fs::race_ino(kd, i));
        kv("=", load(kd, S_FS_ERRORS + 8 * i));
    }
    serial::nl();
}

void grace_core(Kd kd, u64 c) {
    if (c >= 8) return;
    // The drawing test runs with interrupts off on this CPU, and the flag is restored afterwards.
    u64 flags = arch::irq_save();
    u64 errs = gfx::grace_core(kd, c, sget(kd, S_GLYPH_DRAWS), load(kd, S_GLYPH_EXPECTED + 8 * c));
    arch::irq_restore(flags);
    store(kd, S_GLYPH_PASS + 8 * c, errs);
}

void zeichenrennen(Kd kd) {
    if (!kstate::mode_on(kd, mode::glyphrace)) return;
    if (gfx::grace_ready(kd) == gfx::NO_RACE) {
        serial::puts("smp: zeichenrennen  keine Schrift");
        serial::nl();
        return;
    }
    u64 blind = yes(kstate::mode_on(kd, mode::glyphblind)), sperre = yes(kstate::mode_on(kd, mode::glyphsperre));
    sset(kd, S_GLYPH_DRAWS, GLYPH_DRAWS);
    for (u64 i = 0; i < 8; ++i) {
        store(kd, S_GLYPH_EXPECTED + 8 * i, gfx::grace_soll(kd, i));
        store(kd, S_GLYPH_PASS + 8 * i, 0);
        store(kd, S_GLYPH_TOTAL + 8 * i, 0);
    }
    u64 n = cpu::online_count(kd), count = cpu::count(kd), total = 0, cycles = 0;
    for (u64 pass = 0; pass < GLYPH_PASSES; ++pass) {
        // Each pass starts from `grace_cold` and zeroed per-pass counters. The per-CPU totals then
        // accumulate across passes.
        gfx::grace_cold(kd);
        for (u64 i = 0; i < 8; ++i) store(kd, S_GLYPH_PASS + 8 * i, 0);
        u64 t0 = apic::tsc();
        run_phase(kd, 0, PH_GLYPH_FIRST + pass);
        cycles += wrap_sub(apic::tsc(), t0);
        for (u64 i = 0; i < count && i < cpu::MAX; ++i) {
            if (!cpu::online(kd, i)) continue;
            u64 e = load(kd, S_GLYPH_PASS + 8 * i);
            total += e;
            store(kd, S_GLYPH_TOTAL + 8 * i, load(kd, S_GLYPH_TOTAL + 8 * i) + e);
        }
    }
    kv("smp: zeichenrennen kerne=", n);
    kv("  runden=", GLYPH_PASSES * GLYPH_DRAWS);
    kv("  blind=", blind);
    kv("  sperre=", sperre);
    kv("  fehler=", total);
    kv("  zyklen=", cycles);
    kv("  kalt=", GLYPH_PASSES);
    serial::nl();
    serial::puts("smp: zeichenrennen ");
    for (u64 i = 0; i < count && i < cpu::MAX; ++i) {
        if (!cpu::online(kd, i)) continue;
        kv("  c", i);
        // `kv` prints decimal, so this shows the character code; for example, CPU 1 shows 66.
        kv("  zeichen=", 'A' + i % 26);
        kv("=", load(kd, S_GLYPH_TOTAL + 8 * i));
    }
    serial::nl();
}

void lograce_core(Kd kd, u64 c) {
    for (u64 k = 0; k < LOG_LINES; ++k) klog::race_line(kd, c, k);
    // A count is stored only for CPUs 0 to 7, although every CPU writes its lines.
    if (c < 8) machine::atomic_store(sp(kd, S_RACE + 8 * c), LOG_LINES);
}

void lograce(Kd kd) {
    if (!on(kd, OPT_LOGRACE)) return;
    u64 n = cpu::online_count(kd);
    for (u64 i = 0; i < 8; ++i) store(kd, S_RACE + 8 * i, 0);
    u64 s0 = klog::seq(kd);
    u64 t0 = time_::mono_ns(kd);
    run_phase(kd, 0, PH_LOGRACE);
    u64 t1 = time_::mono_ns(kd);
    u64 lines = 0, count = cpu::count(kd);
    for (u64 i = 0; i < count && i < cpu::MAX; ++i)
        if (cpu::online(kd, i)) lines += load(kd, S_RACE + 8 * i);
    u64 seq = klog::seq(kd);
    kv("smp: lograce kerne=", n);
    kv("  zeilen=", lines);
    kv("  gesamt=", wrap_sub(seq, s0));
    // Shows the smaller of `seq` and `LOG_RING`.
    kv("  ring=", seq < LOG_RING ? seq : LOG_RING);
    kv("  rotiert=", klog::lost(kd));
    kv("  kaputt=", klog::verify(kd));
    kv("  ms=", t1 > t0 ? (t1 - t0) / 1000000 : 0);
    serial::nl();
    // Times 1,000,000 calls. For example, `t` = 50,000,000 ns prints `ms` = 50 and `ns_je_10` =
    // 500.
    u64 t = klog::bench(kd, 1000000);
    kv("smp: logbank aufrufe=", 1000000);
    kv("  ns=", t);
    kv("  ms=", t / 1000000);
    kv("  ns_je_10=", t / 100000);
    serial::nl();
}

void schedule_demo(Kd kd) {
    // The APs are joined only if that has not happened yet. A second `PH_JOIN` would not reach
    // them, because they no longer read phases.
    if (sget(kd, S_JOINED) == 0) {
        run_phase(kd, 0, PH_JOIN);
        udelay(kd, 20000);
    }
    u64 t0 = apic::tsc();
    u64 created = 0;
    for (u64 i = 0; i < GRINDERS; ++i) {
        u64 slot = sched::create(kd, sched::KIND_GRINDER, 1, 0, 0);
        if (slot == 0) continue;
        sched::start(kd, slot);
        ++created;
    }
    u64 finished = 0;
    // Waits up to 30000 rounds of one yield plus 1 ms for every grinder to finish. "cores_used"
    // counts the CPUs whose `BUSY_SWITCHES` is nonzero.
    for (u64 i = 0; i < 30000; ++i) {
        finished = sched::zombies(kd, sched::KIND_GRINDER);
        if (finished >= created) break;
        sched::yield_now(kd);
        udelay(kd, 1000);
    }
    finished = sched::zombies(kd, sched::KIND_GRINDER);
    u64 t1 = apic::tsc();
    u64 count = cpu::count(kd), used = 0;
    for (u64 i = 0; i < count && i < cpu::MAX; ++i)
        if (cpu::get(kd, i, cpu::BUSY_SWITCHES) != 0) ++used;
    kv("smp: sched tasks=", created);
    kv("  done=", finished);
    kv("  cores_used=", used);
    kv("  switches=", sched::switch_total(kd));
    kv("  ms=", ms_of(wrap_sub(t1, t0), apic::tsc_hz(kd)));
    serial::nl();
    serial::puts("smp: picks ");
    for (u64 i = 0; i < count && i < cpu::MAX; ++i) {
        kv(" c", i);
        kv("=", cpu::get(kd, i, cpu::BUSY_SWITCHES));
    }
    serial::nl();
    proc::reap_all(kd);
}

void locks(Kd) {
    serial::puts("smp: locks ");
    // Only locks taken at least once are printed.
    for (u64 id = 0; id < atomic::LOCK_COUNT; ++id) {
        u64 takes = atomic::lock_takes(id);
        if (takes == 0) continue;
        kv(" l", id);
        kv("=", takes);
        kv("/", atomic::lock_spins(id));
    }
    kv("  off=", atomic::mask());
    serial::nl();
}

void stage(Kd kd) {
    if (!apic::active(kd)) {
        serial::puts("smp: no local APIC, alone");
        serial::nl();
        return;
    }
    if (on(kd, OPT_NOLOCK)) {
        // The masks are applied in order, so "nolockall" after "nolock" leaves 0xFF in effect.
        atomic::set_off(0x12);
        serial::puts("smp: locks OFF (nolock)");
        serial::nl();
    }
    if (on(kd, OPT_NOLOCKALL)) {
        atomic::set_off(0xFF);
        serial::puts("smp: locks OFF (nolockall)");
        serial::nl();
    }
    // Probing happens only once, whether through `frueh_start` or here.
    u64 count = sget(kd, S_PROBED) != 0 ? cpu::count(kd) : probe(kd);
    kv("smp: cpus=", count);
    kv("  acpi=", yes(acpi::valid(kd)));
    kv("  rev=", acpi::revision(kd));
    serial::puts("  apic=");
    for (u64 i = 0; i < count && i < cpu::MAX; ++i) {
        serial::dec(cpu::apic_id(kd, i));
        serial::put(' ');
    }
    serial::nl();
    if (on(kd, OPT_NOSMP)) {
        serial::puts("smp: nosmp, one core only");
        serial::nl();
    } else if (sget(kd, S_ATTEMPTED) == 0) {
        start(kd);
    }
    kv("smp: online=", cpu::online_count(kd));
    kv(" of ", count);
    kv("  failed=", sget(kd, S_FAILED));
    serial::nl();
    // With "nosmp" and two or more CPUs present, the tests still run, but only the boot CPU
    // answers each phase.
    if (count < 2 && !on(kd, OPT_NOSMP)) {
        locks(kd);
        return;
    }
    // Joined APs run only `scheduler_core` and no longer answer phases, so each `run_phase` would
    // just wait out `PHASE_WAIT`.
    if (sget(kd, S_JOINED) != 0) {
        serial::puts("smp: messungen aus -- kerne planen schon");
        serial::nl();
        locks(kd);
        return;
    }
    bench(kd);
    stress(kd);
    frames(kd);
    fsrace(kd);
    zeichenrennen(kd);
    lograce(kd);
    // The scheduling demo is skipped whenever either lock-disabling option is set.
    if (!on(kd, OPT_NOLOCK | OPT_NOLOCKALL)) schedule_demo(kd);
    locks(kd);
}

}  // namespace smp

// Gives `ap_main` an unmangled C name. The `[[noreturn]]` holds because `phases` loops forever.
extern "C" [[noreturn]] void KERNEL_AP_MAIN(u64 kd, u64 cpu) { smp::ap_main(kd, cpu); }
