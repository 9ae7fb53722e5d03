/*
 * Each trap arrives through KERNEL_TRAP, which wraps it in meter accounting and the fslock trap
 * count, then hands it to trap::entry. entry splits the work by vector. CPU exceptions first pass
 * through recovery hooks: the MSR probe catch, guard's user-touch catch, lazy FPU and user stack
 * growth. What is left becomes a signal for a user process or the fatal kernel report. The
 * spurious APIC vector only counts; other device vectors go to device_interrupt; vector 0x20 runs
 * timer_tick. The single Words w holds tick bookkeeping, bottom-half state, trace buffers and the
 * stop flag, shared by all CPUs.
 */
#include "kernel/arch/x86_64/trap.hpp"

#include "kernel/acpi/acpiev.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/drv/con/sercon.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/msr.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/arch/x86_64/guard.hpp"
#include "kernel/arch/x86_64/idt.hpp"
#include "kernel/diag/crash.hpp"
#include "kernel/drv/blk/nvme.hpp"
#include "kernel/drv/snd/audio.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/ksymtab.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/mm/tlb.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/netdev.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/pwr/power.hpp"
#include "kernel/sched/meter.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/time/rand.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/usb/usb.hpp"

namespace {

// One set for the machine, outside kdata.
struct Words {
    // tick_mark is the TSC of the last counted tick; bh_active is 1 while the boot CPU runs its
    // bottom half; the isr_us values are in microseconds.
    u64 tick_mark, ticks_lost, ticks_lost_at, ticks_late, bh_active, bh_tief, isr_us_last, isr_us_max;
    u64 register_block[16];
    u64 kernel_trace[16];
    u64 kernel_trace_count, kernel_trace_method;
    u64 user_trace[8];
    u64 user_trace_count, tote_pid, dead_num;
    // Nonzero once a CPU has begun a fatal report; each trap entry reads it atomically and halts.
    u64 stop;
};
Words w;

constexpr u64 TEXT_START = 0x100000;
constexpr u64 V_ETEXT = 74;
constexpr u64 MODE_NOSTACKGROW = 257;

// Register order of the reports, as trap_frame offsets; the names are the
// panic screen's (gfx::register_name), so both reports agree.
constexpr u64 REG_OFFSETS[16] = {trap::RAX, trap::RBX, trap::RCX, trap::RDX, trap::RSI, trap::RDI,
                                 trap::RBP, trap::RSP, trap::R8,  trap::R9,  trap::R10, trap::R11,
                                 trap::R12, trap::R13, trap::R14, trap::R15};

// Keyboard, USB and mouse interrupts also stir the random pool with the TSC at their arrival.
void device_interrupt(Kd kd, u64 v) {
    if (v == 0x21 || v == 0x2B || v == 0x2E) rand_::stir(kd, time_::tsc());
    switch (v) {
        case 0x21: kbd::irq(kd); break;
        case 0x24: sercon::irq(kd); break;
        case acpiev::VECTOR: acpiev::irq(kd); break;
        case 0x2E:
            gfx::mouse_irq(kd);
            gfx::wm_poll(kd);
            break;
        case nvme::VECTOR: nvme::irq(kd); break;
        case tlb::VECTOR: tlb::on_ipi(kd); break;
        case 0x2B:
            usb::irq(kd);
            gfx::wm_poll(kd);
            break;
        case 0x2A: audio::irq(kd); break;
        case netdev::VECTOR:
            netdev::irq(kd);
            inet::wake(kd);
            break;
        default: break;
    }
    // The EOI goes out after the handler ran and before the network task is let run.
    trap::eoi(kd, v);
    // The network task woken above takes its frames now, not at the next
    // tick; but not from inside the boot CPU's timer bottom half, which
    // would stay marked active while that task ran and make every tick skip
    // the scheduler until the idle task came back.
    bool in_bottom_half = cpu::here(kd) == 0 && w.bh_active == 1;
    if (v == netdev::VECTOR && !in_bottom_half) sched::leave_idle(kd);
}

// Only the boot CPU advances the tick count and runs the bottom half; a tick that lands while that
// bottom half is active only counts as late and skips the scheduler.
void timer_tick(u64 frame, Kd kd) {
    u64 t0 = time_::tsc();
    bool boot_cpu = cpu::here(kd) == 0;
    if (boot_cpu) trap::marken_nachfuehren(kd);
    rand_::stir(kd, time_::tsc());
    // The EOI comes before lower_chunk turns interrupts on, so further interrupts can be delivered
    // during the bottom half.
    trap::eoi(kd, 0x20);
    if (boot_cpu && w.bh_active == 1) {
        w.ticks_late++;
        sched::tick_unscheduled(kd);
        return;
    }
    pmon::tick(kd);
    audio::tick(kd);
    // Ticks are 10 ms (see marken_nachfuehren), so every 25th tick runs the USB checks every 250
    // ms.
    if (boot_cpu && usb::ready(kd) && kstate::get(kd, layout::TICKS) % 25 == 0) {
        usb::port_watch(kd);
        usb::silence_check(kd);
    }
    trap::lower_chunk(kd, t0);
    sched::on_tick(kd);
    signal_::alarm_check(kd);
    // Signals due for the current task are checked last, once on_tick has run.
    signal_::check_trap(kd, sched::current(kd), frame);
}

}  // namespace

namespace trap {

// Reads the u64 at frame+off; the offsets are the trap_frame constants in trap.hpp.
u64 word(u64 frame, u64 off) { return kstate::get(frame, off); }

namespace {

// A page fault from ring 3 interrupted no kernel work: while its stack page
// is made, the task stands as in a call, so refused frames may wait for the
// killer's victim. It is back in the handler before anything else runs.
proc::Growth user_stack_fault(u64 frame, Kd kd, u64 addr) {
    // Leaving the trap count lets stack_growth wait for frames; the count is taken again before
    // returning, so KERNEL_TRAP's trap_out stays paired.
    fslock::trap_out(kd);
    proc::Growth g = proc::stack_growth(kd, sched::current(kd), addr, word(frame, RSP), word(frame, ERROR));
    fslock::trap_in(kd);
    return g;
}

}  // namespace

// A ring-3 fault counts only when the current slot is a process; a ring-3 fault of any other kind
// of task ends in report.
bool user_fault(u64 frame, Kd kd) {
    return (word(frame, CS) & 3) == 3 && sched::kind_of(kd, sched::current(kd)) == sched::KIND_PROCESS;
}

// Without an active local APIC the legacy PIC needs the vector to know which controller to
// acknowledge.
void eoi(Kd kd, u64 vector) {
    if (apic::active(kd)) {
        apic::eoi(kd);
        return;
    }
    idt::pic_eoi(vector);
}

u64 cr2() { return machine::cr2(); }

void entry(u64 frame, Kd kd) {
    // A CPU trapping after another began a fatal report halts here.
    if (arch::atomic_load(reinterpret_cast<u64>(&w.stop))) power::halt_forever();
    u64 v = word(frame, VECTOR);
    kstate::add(kd, layout::TRAP_COUNT, 1);
    // The entry closes the user-access window; counted should it ever not.
    if (machine::ac_open()) kstate::add(kd, layout::AC_OPEN_ENTRIES, 1);

    if (v < 32) {
        bool ring0 = (word(frame, CS) & 3) == 0;
        if (v == 13 && ring0) {
            // A nonzero result is the resume RIP; writing it into the frame makes iretq continue
            // there instead of faulting again.
            if (u64 r = msr::catch_rip(kd, word(frame, RIP))) {
                kstate::set(frame, RIP, r);
                return;
            }
        }
        // A self-test that touched a user page on purpose resumes past the touch.
        if (v == 14 && ring0 && guard::catch_fault(kd, frame)) return;
        // Device-not-available is taken as handled when fpu::on_nm accepts the current task's FPU
        // area.
        if (v == 7 && fpu::on_nm(kd, sched::fpu_area(kd, sched::current(kd)))) return;
        // Read before anything may sleep: a fault of the next task sets it anew.
        u64 addr = cr2();
        // Growth is tried only for ring-3 page faults and not while mode word 257 is on; an access
        // not made into a stack page falls through to the signal path.
        if (v == 14 && user_fault(frame, kd) && !kstate::mode_on(kd, MODE_NOSTACKGROW)) {
            proc::Growth g = user_stack_fault(frame, kd, addr);
            if (g == proc::Growth::made) return;
            // A signal cut the wait for frames short: it runs first, and the
            // access runs again after it.
            if (g == proc::Growth::refused && signal_::interrupted(kd, sched::current(kd))) {
                signal_::check_trap(kd, sched::current(kd), frame);
                return;
            }
        }
        if (user_fault(frame, kd)) {
            u64 slot = sched::current(kd);
            // The fault is reported at the faulting address for page faults and at the faulting
            // instruction for every other vector.
            u64 at = v == 14 ? addr : word(frame, RIP);
            u64 s = signal_::fault_signal(kd, slot, v, at);
            bool lethal = signal_::lethal(kd, slot, s);
            report_user(frame, kd, v, slot, lethal, s, addr);
            signal_::note_fault(kd, slot, v, word(frame, ERROR), at);
            signal_::fault(kd, slot, v, s);
            signal_::check_trap(kd, slot, frame);
            return;
        }
        // report never returns, so no exception reaches the device dispatch below.
        report(frame, kd, v);
    }
    // A spurious APIC interrupt gets no EOI; it is only counted.
    if (v == 0x2F && apic::active(kd)) {
        apic::spurious_hit(kd);
        return;
    }
    if (v != 0x20) {
        device_interrupt(kd, v);
        return;
    }
    timer_tick(frame, kd);
}

// Counts elapsed 10 ms periods (khz*10 TSC cycles) since tick_mark. Example: khz=2,000,000 gives
// period 20,000,000; a gap of 65,000,000 gives n=3, the mark moves by 60,000,000 so the 5,000,000
// remainder carries over, TICKS grows by 3 and ticks_lost by 2. An early tick (n=0) still counts 1
// without moving the mark. A first tick, unknown TSC rate or non-advancing TSC resets the mark and
// counts 1. Gaps over 100 periods count 100 and reset the mark.
void marken_nachfuehren(Kd kd) {
    u64 now = time_::tsc();
    u64 khz = time_::khz(kd);
    u64 period = khz * 10;
    if (khz == 0 || w.tick_mark == 0 || now <= w.tick_mark) {
        w.tick_mark = now;
        kstate::add(kd, layout::TICKS, 1);
        return;
    }
    u64 n = (now - w.tick_mark) / period;
    if (n == 0) {
        kstate::add(kd, layout::TICKS, 1);
        return;
    }
    if (n <= 100) {
        w.tick_mark += n * period;
    } else {
        n = 100;
        w.tick_mark = now;
    }
    if (n > 1) {
        w.ticks_lost += n - 1;
        w.ticks_lost_at = kstate::get(kd, layout::TICKS);
    }
    kstate::add(kd, layout::TICKS, n);
}

// Only the boot CPU runs it. The graphics ticks run with interrupts on, and the flag is cleared
// only after interrupts are off again, so a nested tick always sees it set. The ISR time runs from
// t0 at tick entry: at khz=2,000,000, per_us is 2000, and 30,000 cycles give 15 us. Below 1000 kHz
// per_us is 0 and no time is recorded.
void lower_chunk(Kd kd, u64 t0) {
    if (cpu::here(kd) != 0) return;
    w.bh_active = 1;
    if (w.bh_active > w.bh_tief) w.bh_tief = w.bh_active;
    arch::irq_on();
    gfx::beat_tick(kd);
    gfx::tafel_tick(kd);
    arch::irq_off();
    w.bh_active = 0;
    u64 per_us = time_::khz(kd) / 1000;
    u64 now = time_::tsc();
    if (per_us == 0 || now <= t0) return;
    w.isr_us_last = (now - t0) / per_us;
    if (w.isr_us_last > w.isr_us_max) w.isr_us_max = w.isr_us_last;
}

u64 isr_us_last() { return w.isr_us_last; }
u64 isr_us_max() { return w.isr_us_max; }
u64 ticks_lost() { return w.ticks_lost; }
u64 ticks_late() { return w.ticks_late; }
u64 ticks_lost_at() { return w.ticks_lost_at; }
u64 bh_tief() { return w.bh_tief; }
u64 tote_pid() { return w.tote_pid; }
u64 dead_num() { return w.dead_num; }
u64 kernel_trace_count() { return w.kernel_trace_count; }
u64 kernel_trace_at(u64 i) { return w.kernel_trace[i]; }
u64 kernel_trace_method() { return w.kernel_trace_method; }
void state_reset() { w = Words{}; }

// Values in these two fixed address ranges are taken as user code addresses when scanning a user
// stack.
bool how_code(u64 v) { return (v >= 0x400000 && v < 0x500000) || (v >= 0x40100000 && v < 0x40400000); }

// Prints four registers per line, in REG_OFFSETS order, under the panic screen's names.
void registers(u64 frame) {
    for (u64 i = 0; i < 16; ++i) {
        serial::puts("  ");
        serial::puts(gfx::register_name(i));
        serial::put('=');
        serial::hex_width(word(frame, REG_OFFSETS[i]), 16);
        if (i % 4 == 3) serial::nl();
    }
}

// Fills the one shared block and returns its address; the next report overwrites it.
u64 regblock_fuellen(u64 frame) {
    for (u64 i = 0; i < 16; ++i) w.register_block[i] = word(frame, REG_OFFSETS[i]);
    return reinterpret_cast<u64>(w.register_block);
}

// Frame-pointer walk: each frame holds the caller's frame pointer at 0 and the return address at
// 8. The walk stops at 16 entries, at a frame pointer outside 256 KiB above lo or not 8-aligned,
// at a return address outside kernel text, or at a next frame not above the current one, which
// rules out loops.
void kspur_kette(u64 lo, u64 fp, u64 limit) {
    for (;;) {
        if (w.kernel_trace_count >= 16 || fp < lo || fp >= lo + 0x40000 || fp % 8 != 0) return;
        u64 ret = kstate::get(fp, 8);
        if (ret < TEXT_START || ret >= limit) return;
        w.kernel_trace[w.kernel_trace_count++] = ret;
        u64 next = kstate::get(fp, 0);
        if (next <= fp) return;
        fp = next;
    }
}

// Method 1 is the frame chain; method 2 scans 512 words (4 KiB) above rsp and keeps every value
// inside text, which may include stale return addresses. The scan is used when the chain finds
// nothing or the stapelscan mode forces it. The text end comes from vector 74, else from
// KERNEL_END.
void kspur_bauen(Kd kd, u64 rsp, u64 rbp) {
    w.kernel_trace_count = 0;
    w.kernel_trace_method = 0;
    if (rsp == 0 || rsp < TEXT_START) return;
    u64 limit = msr::vector(kd, V_ETEXT);
    if (limit <= TEXT_START) limit = kstate::get(kd, layout::KERNEL_END);
    if (limit <= TEXT_START) return;
    if (!kstate::mode_on(kd, mode::stapelscan)) {
        kspur_kette(rsp, rbp, limit);
        if (w.kernel_trace_count > 0) {
            w.kernel_trace_method = 1;
            return;
        }
    }
    w.kernel_trace_method = 2;
    for (u64 i = 0; i < 512 && w.kernel_trace_count < 16; ++i) {
        u64 v = kstate::get(rsp, 8 * i);
        if (v >= TEXT_START && v < limit) w.kernel_trace[w.kernel_trace_count++] = v;
    }
}

// Prints the method and each kept address through the symbol table.
void ktrace_say() {
    serial::puts("  kspur:");
    if (w.kernel_trace_method == 1) serial::puts(" rahmenkette");
    else if (w.kernel_trace_method == 2) serial::puts(" stapelscan");
    if (w.kernel_trace_count == 0) {
        serial::puts("  (keine)");
        serial::nl();
        return;
    }
    serial::nl();
    for (u64 i = 0; i < w.kernel_trace_count; ++i) {
        serial::puts("      ");
        ksymtab::say_addr(w.kernel_trace[i]);
        serial::nl();
    }
}

// Counts the other CPUs to stop; 0 without an active APIC or with one CPU, and then no IPI is
// sent.
u64 stoppzahl(Kd kd) {
    u64 n = cpu::count(kd);
    return apic::active(kd) && n > 1 ? n - 1 : 0;
}

// The flag is set before the IPI, so any CPU that traps afterwards halts in entry.
void alle_stoppen(Kd kd) {
    arch::atomic_store(reinterpret_cast<u64>(&w.stop), 1);
    if (stoppzahl(kd) != 0) apic::ipi(kd, 0, 0xC4400);
}

// Output order: serial summary and registers, kernel trace, log tail, crash record, panic screens,
// then a halt of all CPUs in absturzhalt mode or shutdown with code 31.
void report(u64 frame, Kd kd, u64 v) {
    // Two CPUs may fault at once: the first to raise the stop flag reports,
    // and every other CPU halts in trap::entry or here.
    if (!machine::atomic_cas(reinterpret_cast<u64>(&w.stop), 0, 1)) power::halt_forever();
    u64 err = word(frame, ERROR), rip = word(frame, RIP), cs = word(frame, CS);
    u64 rflags = word(frame, RFLAGS), rsp = word(frame, RSP), ss = word(frame, SS);
    // CR2 is read before the output, which could itself take a page fault.
    u64 fault_addr = cr2();

    serial::nl();
    serial::puts("*** EXCEPTION ");
    serial::dec(v);
    serial::put(' ');
    serial::puts(gfx::exception_name(v));
    serial::puts("  err=");
    serial::hex(err);
    if (v == 14) {
        serial::puts("  cr2=");
        serial::hex(fault_addr);
    }
    serial::nl();
    serial::puts("  rip=");
    serial::hex(rip);
    serial::puts("  cs=");
    serial::hex(cs);
    serial::puts("  rflags=");
    serial::hex(rflags);
    serial::puts("  rsp=");
    serial::hex(rsp);
    serial::puts("  ss=");
    serial::hex(ss);
    serial::nl();
    registers(frame);
    // A fault from ring 3 leaves rsp on a user stack: the scan reads user memory.
    bool user_stack = (cs & 3) == 3;
    if (user_stack) guard::stac(kd);
    kspur_bauen(kd, rsp, word(frame, RBP));
    if (user_stack) guard::clac(kd);
    ktrace_say();
    serial::puts("*** die letzten Protokollzeilen");
    serial::nl();
    klog::dump_tail(kd, 50);

    u64 block = regblock_fuellen(frame);
    crash::kern_bericht(kd, block, rip, cs, rflags, rsp, ss, err, fault_addr, v,
                        reinterpret_cast<u64>(w.kernel_trace), w.kernel_trace_count);
    serial::puts("*** kernel halted");
    serial::nl();
    u64 here = cpu::here(kd);
    gfx::absturz(kd, v, err, rip, fault_addr, rsp, cs, here, reinterpret_cast<u64>(w.kernel_trace),
                 w.kernel_trace_count, stoppzahl(kd));
    gfx::panikbild(kd, v, err, rip, fault_addr, rsp, cs, rflags, ss, here, block,
                   reinterpret_cast<u64>(w.kernel_trace), w.kernel_trace_count, crash::last_file(kd));
    if (kstate::mode_on(kd, mode::absturzhalt)) {
        alle_stoppen(kd);
        power::halt_forever();
    }
    power::shutdown(31);
}

// Walks up to 256 words of the task's stack through its page tables, skipping unmapped words, and
// keeps up to 8 values that look like user code. add_ok ends the walk if an address would
// overflow. Each call also records the pid and bumps the death count, lethal or not.
void trace_say(Kd kd, u64 slot, u64 rsp) {
    serial::puts("  spur rsp=");
    serial::hex(rsp);
    if (rsp == 0) {
        serial::nl();
        return;
    }
    serial::puts("  phys=");
    serial::hex(proc::translate(kd, slot, rsp));
    serial::puts("  kstack=");
    serial::hex(sched::stack_low(kd, slot));
    u64 found = 0;
    for (u64 i = 0; i < 256 && found < 8; ++i) {
        u64 a;
        if (!add_ok<u64>(rsp, 8 * i, &a)) break;
        u64 p = proc::translate(kd, slot, a);
        if (p == 0) continue;
        guard::stac(kd);
        u64 v = kstate::get(p, 0);
        guard::clac(kd);
        if (how_code(v)) {
            serial::put(' ');
            serial::hex(v);
            w.user_trace[found++] = v;
        }
    }
    w.user_trace_count = found;
    if (found == 0) serial::puts("  (keine)");
    serial::nl();
    w.tote_pid = sched::pid_of(kd, slot);
    w.dead_num++;
}

// The crash record is written only for lethal faults; caught signals print just the summary and
// the stack trace.
void report_user(u64 frame, Kd kd, u64 v, u64 slot, bool lethal, u64 sig, u64 addr) {
    serial::puts("user fault: pid=");
    serial::dec(sched::pid_of(kd, slot));
    serial::puts("  vector=");
    serial::dec(v);
    serial::puts("  err=");
    serial::hex(word(frame, ERROR));
    serial::puts("  cr2=");
    serial::hex(addr);
    serial::puts("  rip=");
    serial::hex(word(frame, RIP));
    if (lethal) {
        serial::puts("  -- process killed");
    } else {
        serial::puts("  -> caught ");
        signal_::say_name(sig);
    }
    serial::nl();
    trace_say(kd, slot, word(frame, RSP));
    if (!lethal) return;
    char raw[24] = {}, name[24] = {};
    // At most 23 name bytes are copied, so the zero-filled array always ends with a NUL.
    for (u64 i = 0; i < 23; ++i) {
        u64 c = pmon::name_at(kd, slot, i);
        if (c == 0) break;
        raw[i] = static_cast<char>(c);
    }
    // The report shows the user's name of the program escaped, as the log does.
    serial::escape(raw, 23, name, 23);
    u64 block = regblock_fuellen(frame);
    crash::prog_bericht(kd, block, word(frame, RIP), word(frame, CS), word(frame, RFLAGS), word(frame, RSP),
                        word(frame, SS), word(frame, ERROR), addr, v, slot, sched::pid_of(kd, slot), name,
                        reinterpret_cast<u64>(w.user_trace), w.user_trace_count);
}

}  // namespace trap

// Nothing inside a handler may sleep, whatever task it interrupted; only a
// ring-3 page fault, which interrupted no kernel work, waits for a stack
// page's frames outside the count (user_stack_fault).
extern "C" void KERNEL_TRAP(u64 frame, u64 kd) {
    // The gate turned interrupts off; the iretq gives back what the
    // interrupted code had.
    constexpr u64 IF = 0x200;
    // The meter gets the interrupted code's IF state, read from the saved RFLAGS, both at start
    // and at end.
    u64 metered = meter::trap_begin(kd, trap::word(frame, trap::VECTOR), (trap::word(frame, trap::RFLAGS) & IF) != 0,
                                    trap::word(frame, trap::RIP));
    fslock::trap_in(kd);
    trap::entry(frame, kd);
    fslock::trap_out(kd);
    meter::trap_end(kd, metered, (trap::word(frame, trap::RFLAGS) & IF) != 0);
}
