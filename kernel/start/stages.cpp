// Boot stages of the core. Each decides from its own words whether to run.
#include "kernel/start/kmain.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/arch/x86_64/user.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/block/wechsel.hpp"
#include "kernel/bus/bus.hpp"
#include "kernel/diag/hw.hpp"
#include "kernel/drv/hid/hidin.hpp"
#include "kernel/drv/hid/hidrep.hpp"
#include "kernel/drv/hid/i2chid.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/drv/usb/ehci.hpp"
#include "kernel/drv/usb/xhci.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/hv/hv.hpp"
#include "kernel/usb/usb.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/ipc/cap.hpp"
#include "kernel/ipc/async.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kutil.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/net/ebpfhook.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/modewords.hpp"
#include "kernel/time/rand.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/sys.hpp"

namespace {

// Reads the TICKS field of the kernel state; spin, ticks and the bench loops all measure time
// through it.
u64 tick_count(Kd kd) { return kstate::get(kd, layout::TICKS); }

void line(const char* text, u64 value) {
    serial::puts(text);
    serial::dec(value);
    serial::nl();
}

}  // namespace

namespace kmain {

// The selector run_and_wait is given by the shell stage.
constexpr u64 SHELL_SELECTOR = 8;

// Ticks that pass during a fixed busy loop.
u64 spin(Kd kd) {
    // Unsigned difference of TICKS around 4,000,000 pause instructions, so it is the number of
    // timer ticks that arrived during the loop.
    u64 before = tick_count(kd);
    for (u64 i = 0; i < 4000000; ++i) arch::pause();
    return tick_count(kd) - before;
}

// Three independent words. With hidpad, hidin::stage runs before hidin::wiedergabe.
void hid_stage(Kd kd) {
    if (kstate::mode_on(kd, mode::hidrep)) hidrep::selbsttest(kd);
    if (kstate::mode_on(kd, mode::hidpad)) {
        hidin::stage(kd);
        hidin::wiedergabe(kd);
    }
    if (kstate::mode_on(kd, mode::hiddump)) i2chid::scan_test(kd);
}
// Only the low three bits of mode word 0 count. For example, a word of 0x0B gives kind 3, the
// write fault. Kind 0 returns silently. Kinds 5 to 7 print the line and then reach the default
// branch, so nothing is raised.
void provoke(Kd kd) {
    u64 kind = kstate::mode_word(kd, 0) & 7;
    if (kind == 0) return;
    line("trap: provoking kind ", kind);
    switch (kind) {
    case 1:
        machine::fault_divide();
        break;
    case 2:
        machine::fault_read(0x40000000);
        break;
    case 3:
        machine::fault_write(0x800000000000ull);
        break;
    case 4:
        machine::fault_stack();
        break;
    default:
        break;
    }
}

// With notimer the timer is turned off before interrupts are enabled, and spin then shows how many
// ticks still arrive. Otherwise it waits for 20 ticks, idling between checks.
void ticks(Kd kd) {
    if (kstate::mode_on(kd, mode::notimer)) {
        hw::timer_off(kd);
        arch::irq_on();
        serial::puts("ticks: timer masked");
        serial::nl();
        line("spin: ticks=+", spin(kd));
        return;
    }
    arch::irq_on();
    serial::puts("ticks: waiting");
    serial::nl();
    u64 start = tick_count(kd);
    // A TSC frequency of 0 turns off the three-second limit, so only the tick count can end the
    // wait.
    u64 hz = apic::tsc_hz(kd);
    u64 t0 = time_::tsc();
    for (;;) {
        if (tick_count(kd) - start >= 20) break;
        // Three seconds of TSC cycles: at 2,000,000,000 Hz the wait gives up after 6,000,000,000
        // cycles with the KEINE MARKE line.
        if (hz != 0 && time_::tsc() - t0 > 3 * hz) {
            serial::puts("ticks: KEINE MARKE, weiter!!!");
            serial::nl();
            break;
        }
        arch::idle();
    }
    serial::puts("ticks: ");
    serial::dec(tick_count(kd));
    serial::puts("  traps=");
    serial::dec(kstate::get(kd, layout::TRAP_COUNT));
    serial::nl();
    line("spin: ticks=+", spin(kd));
}
// Calibrates and seeds on every boot; prints only with "unix".
void clock(Kd kd) {
    // Calibration and seeding come before the unix check, so every boot has them; the prints below
    // are the only part gated.
    u64 khz = time_::calibrate(kd);
    rand_::seed(kd);
    if (!kstate::mode_on(kd, mode::unix)) return;
    if (khz != 0) {
        serial::puts("time: tsc=");
        serial::dec(khz);
        serial::puts(" kHz");
        serial::puts("  wall=");
        serial::dec(time_::boot_sec(kd));
        serial::puts("  mono=");
        serial::dec(time_::mono_ns(kd));
        serial::puts(" ns");
    } else {
        serial::puts("time: no tsc, ticks");
    }
    serial::nl();
    if (kstate::mode_on(kd, mode::fixedrand)) {
        serial::puts("rand: FIXED (probe)");
        serial::nl();
    }
    serial::puts("rand: seed=");
    // Sixteen seed bytes, each printed as two hex digits, giving 32 characters.
    for (u64 i = 0; i < 16; ++i) serial::hex_width(rand_::seed_hex(kd, i), 2);
    serial::puts("  hw=");
    serial::dec(rand_::hardware(kd));
    serial::puts("  stirs=");
    serial::dec(rand_::stirs(kd));
    serial::nl();
}
// Counts worker slots that are neither FREE nor ZOMBIE, so a finished worker stops counting before
// it is reaped.
u64 workers_alive(Kd kd) {
    u64 n = 0;
    for (u64 s = 0; s < sched::SLOTS; ++s) {
        u64 st = sched::tget(kd, s, sched::f::state);
        if (sched::kind_of(kd, s) == sched::KIND_WORKER && st != sched::FREE && st != sched::ZOMBIE) ++n;
    }
    return n;
}

// Walks the one-byte switch-trace entries from 0 to trace_index and keeps those inside the
// inclusive pid range; entries outside it are skipped without resetting prev. Each change between
// kept neighbours counts once. For example, with the trace 4,0,4,5,5,6 and the range 4 to 6, the
// entries 4,4,5,5,6 give two alternations.
u64 alternations(Kd kd, u64 low_pid, u64 high_pid) {
    u64 n = 0, count = sched::trace_index(kd), prev = 0;
    bool have = false;
    for (u64 i = 0; i < count; ++i) {
        u64 b = kstate::get8(kd + layout::SWITCH_TRACE + i);
        if (b < low_pid || b > high_pid) continue;
        if (have && b != prev) ++n;
        prev = b;
        have = true;
    }
    return n;
}

// Skipped with nosched. Preemption is switched off first with nopreempt, and the trace index is
// reset so the trace holds only this run. All three workers are created before any is started. The
// boot task sleeps tick by tick until none is alive, then prints the figures and reaps.
void scheduler(Kd kd) {
    if (kstate::mode_on(kd, mode::nosched)) {
        serial::puts("sched: skipped");
        serial::nl();
        return;
    }
    if (kstate::mode_on(kd, mode::nopreempt)) sched::preempt_set(kd, 0);
    line("sched: preempt=", sched::preempt_on(kd));
    u64 before = mem::frames_free(kd);
    sched::trace_index_set(kd, 0);
    u64 slots[3];
    // Worker arguments are 1, 2 and 3; a failed create leaves 0 in the slot, and the pid line
    // prints 0 for it.
    for (u64 i = 0; i < 3; ++i) slots[i] = sched::create(kd, sched::KIND_WORKER, i + 1, 0, 0);
    for (u64 s : slots) sched::start(kd, s);
    serial::puts("sched: workers");
    for (u64 s : slots) {
        serial::put(' ');
        serial::dec(s ? sched::pid_of(kd, s) : 0);
    }
    serial::nl();
    while (workers_alive(kd) > 0) sched::sleep_ticks(kd, 1);
    serial::puts("sched: switches=");
    serial::dec(sched::switch_total(kd));
    serial::puts("  alternations=");
    // The pid range runs from the first worker's pid to the third's.
    serial::dec(alternations(kd, sched::pid_of(kd, slots[0]), sched::pid_of(kd, slots[2])));
    serial::puts("  entries=");
    serial::dec(sched::trace_index(kd));
    serial::nl();
    sched::trace_dump(kd, "trace: ", 60);
    sched::dump_tasks(kd);
    // Reaped only after trace_dump and dump_tasks, so the dump still lists the finished workers;
    // the frame count after reaping is compared with the count taken before creation.
    for (u64 s : slots) sched::reap(kd, s);
    serial::puts("sched: frames_free=");
    serial::dec(mem::frames_free(kd));
    serial::puts(" of ");
    serial::dec(before);
    serial::nl();
    serial::puts("sched: done");
    serial::nl();
}
// Skipped with nokbd, with notimer (the wait is timed in ticks) and with vesk. Waits until four
// bytes have been written or 250 ticks have passed.
void keyboard(Kd kd) {
    if (kstate::mode_on(kd, mode::nokbd) || kstate::mode_on(kd, mode::notimer) || kstate::mode_on(kd, mode::vesk))
        return;
    serial::puts("kbd: ready");
    serial::nl();
    u64 start = kstate::get(kd, layout::TICKS);
    while (kbd::written(kd) < 4 && kstate::get(kd, layout::TICKS) - start < 250) arch::idle();
    serial::puts("kbd: ");
    // Never more than RING bytes are printed, so a count above the ring size does not read past
    // it.
    u64 n = kbd::written(kd) < kbd::RING ? kbd::written(kd) : kbd::RING;
    if (n == 0) serial::puts("(none)");
    for (u64 i = 0; i < n; ++i) serial::put(static_cast<u8>(kbd::ring_byte(kd, i)));
    serial::nl();
}
// A failed create gives -1 without waiting; -2 comes from kutil::wait_for when the process does
// not end in time.
i64 run_and_wait(Kd kd, u64 selector, u64 arg) {
    u64 s = proc::create(kd, selector, arg, 2);
    return s ? kutil::wait_for(kd, s) : -1;
}

namespace {

// Exit codes print as unsigned 64-bit numbers: -1 (no process) and -2 (did
// not end in time) show as 18446744073709551615 and ...614.
void code_dec(i64 v) { serial::dec(static_cast<u64>(v)); }

}  // namespace

// ptframes is the number of frames map_programs used. The final frame figure is compared with
// base, taken after that mapping, so the page tables are not counted as lost by the tests.
void processes(Kd kd) {
    if (kstate::mode_on(kd, mode::noproc)) {
        serial::puts("proc: skipped");
        serial::nl();
        return;
    }
    u64 free0 = mem::frames_free(kd);
    serial::puts("proc: pages=");
    serial::dec(proc::map_programs(kd));
    serial::nl();
    line("proc: ptframes=", free0 - mem::frames_free(kd));
    u64 base = mem::frames_free(kd);

    u64 s = proc::create(kd, 1, 7, 2);
    {
        // The process is already printing: the line is taken so that none
        // of its writes lands inside this one.
        u64 held = serial::line_at(cpu::here(kd));
        line("proc: hello pid=", s ? sched::pid_of(kd, s) : 0);
        serial::line_clear(held);
    }
    // Waited for before the line starts: the process prints lines of its own.
    i64 e = s ? kutil::wait_for(kd, s) : -1;
    serial::puts("proc: hello exit=");
    code_dec(e);
    serial::nl();

    // Both processes are created before either is waited for, so both address spaces exist when
    // their pages are read. separated is 1 only when the pages differ and both exit with 1.
    u64 a = proc::create(kd, 2, 111, 2), b = proc::create(kd, 2, 222, 2);
    u64 pa = a ? sched::tget(kd, a, sched::f::space_page) : 0;
    u64 pb = b ? sched::tget(kd, b, sched::f::space_page) : 0;
    i64 ea = a ? kutil::wait_for(kd, a) : -1, eb = b ? kutil::wait_for(kd, b) : -1;
    serial::puts("proc: data ");
    serial::hex(pa);
    serial::puts(" vs ");
    serial::hex(pb);
    line("  separated=", pa != pb && ea == 1 && eb == 1 ? 1 : 0);

    i64 ef = run_and_wait(kd, 3, 0), es = run_and_wait(kd, 9, 0);
    serial::puts("proc: killed=");
    serial::dec(sched::killed_total(kd));
    serial::puts("  exit=");
    code_dec(ef);
    serial::puts("  exit=");
    code_dec(es);
    serial::nl();
    // The first of them faulted with RFLAGS.AC set in ring 3.
    line("proc: ac-open=", kstate::get(kd, layout::AC_OPEN_ENTRIES));

    // The exit code of this run is not printed; only selector 10's code is shown as the parent's.
    run_and_wait(kd, 4, 0);
    i64 ek = run_and_wait(kd, 10, 0);
    serial::puts("proc: fork parent kept ");
    code_dec(ek);
    serial::nl();
    // alive is read after selector 6 has been waited for.
    i64 ep = run_and_wait(kd, 6, 0);
    serial::puts("proc: alive=");
    serial::dec(sched::alive_count(kd));
    serial::puts("  exit=");
    code_dec(ep);
    serial::nl();
    serial::puts("proc: frames_free=");
    serial::dec(mem::frames_free(kd));
    serial::puts(" of ");
    serial::dec(base);
    serial::nl();
    serial::puts("proc: done");
    serial::nl();
}
// Two children are created with the same selector and argument. Each one's handle is read before
// the wait, and the two are compared so that two grants of the same request must differ. left is
// read from t1's table after its wait.
void capabilities(Kd kd) {
    if (!kstate::mode_on(kd, mode::caps)) {
        serial::puts("cap: skipped");
        serial::nl();
        return;
    }
    serial::puts("cap: handles instead of ambient");
    serial::nl();
    // The child clears its start argument when it first runs, so the
    // capability is read back from slot 0 of its table instead.
    u64 t1 = proc::create_cap(kd, 12, 0x3A, 2);
    u64 c1 = t1 ? cap::handle_at(kd, t1, 0) : 0;
    i64 e1 = t1 ? kutil::wait_for(kd, t1) : -1;
    u64 left = t1 ? cap::used(kd, t1) : 0;
    serial::puts("cap: ring 3 exit=");
    code_dec(e1);
    serial::nl();
    u64 t2 = proc::create_cap(kd, 12, 0x3A, 2);
    u64 c2 = t2 ? cap::handle_at(kd, t2, 0) : 0;
    i64 e2 = t2 ? kutil::wait_for(kd, t2) : -1;
    serial::puts("cap: first ");
    serial::hex(c1);
    serial::puts("  second ");
    serial::hex(c2);
    line("  differ=", c1 != c2 ? 1 : 0);
    serial::puts("cap: ring 3 exit=");
    code_dec(e2);
    serial::nl();
    serial::puts("cap: slot t1=");
    serial::dec(t1);
    serial::puts("  t2=");
    serial::dec(t2);
    line("  left=", left);
    serial::puts("cap: done");
    serial::nl();
}

namespace {

void hnum(const char* name, u64 n) {
    serial::puts("handle: ");
    serial::puts(name);
    serial::put('=');
    serial::dec(n);
    serial::nl();
}

// Task slots 30 and 31 serve as two stand-alone handle tables: no task
// occupies them at this point of the boot.
constexpr u64 TABLE_A = 31, TABLE_B = 30;

// Both tables are cleared with distinct owner numbers, then the same file object is inserted into
// each. cross is 1 when A's handle does not resolve in table B, which resolve shows by returning
// NONE or more. Both tables are cleared with 0 at the end.
void handle_foreign(Kd kd) {
    handle::clear_task(kd, TABLE_A, 4242);
    handle::clear_task(kd, TABLE_B, 4243);
    u64 obj = handle::obj_get(kd, handle::KIND_FILE, 1);
    handle::obj_ref(kd, obj);
    u64 ha = handle::insert(kd, TABLE_A, obj, handle::R_WRITE);
    u64 hb = handle::insert(kd, TABLE_B, obj, handle::R_WRITE);
    serial::puts("handle: ha=");
    serial::hex(ha);
    serial::puts("  hb=");
    serial::hex(hb);
    serial::puts("  differ=");
    serial::dec(ha != hb ? 1 : 0);
    serial::puts("  cross=");
    serial::dec(handle::resolve(kd, TABLE_B, ha) >= handle::NONE ? 1 : 0);
    serial::puts("  nonce-differ=");
    serial::dec(handle::nonce_of(kd, TABLE_A) != handle::nonce_of(kd, TABLE_B) ? 1 : 0);
    serial::nl();
    handle::clear_task(kd, TABLE_A, 0);
    handle::clear_task(kd, TABLE_B, 0);
}

// The first handle holds read, write and pass and is given with the full mask. shrink is 1 when
// the received rights keep R_WRITE but lack R_SEEK, which the source never held. The second handle
// has no R_PASS, and notransfer is 1 when giving it fails.
void handle_uebergabe(Kd kd) {
    handle::clear_task(kd, TABLE_A, 777);
    handle::clear_task(kd, TABLE_B, 778);
    u64 obj = handle::obj_get(kd, handle::KIND_FILE, 1);
    u64 h = handle::insert(kd, TABLE_A, obj, handle::R_READ | handle::R_WRITE | handle::R_PASS);
    i64 g = handle::give(kd, TABLE_A, TABLE_B, h, handle::RIGHTS_MASK);
    u64 pass = handle::is_err(g) ? 0 : 1;
    u64 r = handle::is_err(g) ? 0 : handle::rights_of(kd, TABLE_B, static_cast<u64>(g));
    u64 shrink = (r & handle::R_SEEK) == 0 && (r & handle::R_WRITE) != 0 ? 1 : 0;
    u64 obj0 = handle::obj_get(kd, handle::KIND_FILE, 0);
    u64 h0 = handle::insert(kd, TABLE_A, obj0, handle::R_READ);
    i64 g0 = handle::give(kd, TABLE_A, TABLE_B, h0, handle::RIGHTS_MASK);
    serial::puts("handle: pass=");
    serial::dec(pass);
    serial::puts("  shrink=");
    serial::dec(shrink);
    serial::puts("  notransfer=");
    serial::dec(handle::is_err(g0) ? 1 : 0);
    serial::puts("  refs=");
    serial::dec(handle::obj_refs(kd, obj));
    serial::nl();
    handle::clear_task(kd, TABLE_A, 0);
    handle::clear_task(kd, TABLE_B, 0);
}

void handle_zahlen(Kd kd) {
    // The counters are read after the ring-3 suite in handles, so they include its calls.
    hnum("checks", handle::counter(kd, handle::CHECKS));
    hnum("denied", handle::counter(kd, handle::DENIED));
    hnum("stale", handle::counter(kd, handle::STALE));
    hnum("cancels", handle::counter(kd, handle::CANCELS));
    hnum("deferred", handle::counter(kd, handle::DEFERRED));
    hnum("opened", handle::counter(kd, handle::OPENED));
    hnum("closed", handle::counter(kd, handle::CLOSED));
    hnum("passed", handle::counter(kd, handle::PASSED));
    hnum("escalate", handle::counter(kd, handle::ESCALATE));
    hnum("objects", handle::objects_used(kd));
    hnum("inflight", handle::req_live(kd));
}

// 33 samples give a single median at index 16. 512 rounds is 2^9, which is why each sample is
// shifted right by 9.
constexpr u64 HB_SAMPLES = 33, HB_ROUNDS = 512;

// Insertion sort, ascending and in place; only the median index is read afterwards.
void hb_sort(u64* values, u64 n) {
    for (u64 i = 1; i < n; ++i) {
        u64 v = values[i], j = i;
        while (j > 0 && values[j - 1] > v) {
            values[j] = values[j - 1];
            --j;
        }
        values[j] = v;
    }
}

// Median cycles of one descriptor lookup.
u64 hb_fd_of(Kd kd, u64 slot) {
    // Each sample times 512 lookups of descriptor 1. wrap_sub keeps the difference correct across
    // a TSC wrap, and the shift by 9 turns it into cycles per lookup. The median leaves out
    // samples hit by an interrupt.
    u64 samples[HB_SAMPLES];
    for (u64& s : samples) {
        u64 t0 = time_::tsc();
        for (u64 i = 0; i < HB_ROUNDS; ++i) file::fd_of(kd, slot, 1);
        s = wrap_sub(time_::tsc(), t0) >> 9;
    }
    hb_sort(samples, HB_SAMPLES);
    return samples[HB_SAMPLES / 2];
}

// Median cycles of one read of the tick count: the loop's own cost.
u64 hb_empty(Kd kd) {
    // Same shape as hb_fd_of, so printing the two medians side by side shows the cost of the loop
    // itself; no subtraction is made here.
    u64 samples[HB_SAMPLES];
    for (u64& s : samples) {
        u64 t0 = time_::tsc();
        for (u64 i = 0; i < HB_ROUNDS; ++i) tick_count(kd);
        s = wrap_sub(time_::tsc(), t0) >> 9;
    }
    hb_sort(samples, HB_SAMPLES);
    return samples[HB_SAMPLES / 2];
}

}  // namespace

// The two kernel-side table tests run first and then ring-3 selector 48, so the counter lines that
// follow cover all three.
void handles(Kd kd) {
    if (!kstate::mode_on(kd, mode::handle)) {
        serial::puts("handle: skipped");
        serial::nl();
        return;
    }
    serial::puts("handle: begin");
    serial::nl();
    handle_foreign(kd);
    handle_uebergabe(kd);
    i64 code = run_and_wait(kd, 48, 0);  // before the line: the suite prints too
    serial::puts("handle: ring 3 exit=");
    code_dec(code);
    serial::nl();
    handle_zahlen(kd);
    serial::puts("handle: done");
    serial::nl();
}

// The current task's handle table is cleared with its own pid and its file table set up, so
// descriptor 1 exists for the lookups. bench-fdok prints that lookup's result. All files are
// closed again after the ring-3 bench.
void handle_bench(Kd kd) {
    if (!kstate::mode_on(kd, mode::hbench)) return;
    u64 cur = sched::current(kd);
    handle::clear_task(kd, cur, sched::pid_of(kd, cur));
    file::init_task(kd, cur);
    hnum("bench-fdok", file::fd_of(kd, cur, 1));
    hnum("bench-leer", hb_empty(kd));
    hnum("bench-fd-of", hb_fd_of(kd, cur));
    hnum("bench-khz", time_::khz(kd));
    hnum("bench-iters", 16896);
    run_and_wait(kd, 49, 0);
    file::close_all(kd, cur);
}
void fuzzer(Kd kd) {
    if (!kstate::mode_on(kd, mode::fuzz)) {
        serial::puts("fuzz: skipped");
        serial::nl();
        return;
    }
    serial::puts("fuzz: begin");
    serial::nl();
    // Thousands of rounds below bit 24, the seed variant above.
    u64 rounds = kstate::get(kd, layout::FUZZ_ROUNDS) & 0xFFFFFF;
    u64 variant = kstate::get(kd, layout::FUZZ_SEED_VARIANT) & 0xFF;
    u64 free0 = mem::frames_free(kd);
    u64 s = proc::create(kd, 54, rounds | variant << 24, 2);
    i64 code = -1;
    // Polls once a tick until the process is a zombie, then reads its exit code and reaps it; a
    // failed create keeps the code at -1.
    if (s != 0) {
        // No limit: a sleeping call the arguments happen to make may take long.
        while (sched::tget(kd, s, sched::f::state) != sched::ZOMBIE) sched::sleep_ticks(kd, 1);
        code = static_cast<i64>(sched::tget(kd, s, sched::f::exit));
        proc::reap(kd, s);
    }
    serial::puts("fuzz: ring 3 exit=");
    code_dec(code);
    serial::nl();
    serial::puts("fuzz: frames lost=");
    u64 free1 = mem::frames_free(kd);
    // Clamped at 0, so more free frames afterwards does not print a wrapped number.
    serial::dec(free0 > free1 ? free0 - free1 : 0);
    serial::nl();
    serial::puts("fuzz: done");
    serial::nl();
}
namespace {

void anum(const char* name, u64 n) {
    serial::puts("async: ");
    serial::puts(name);
    serial::put('=');
    serial::dec(n);
    serial::nl();
}

void hnum_a(Kd kd, const char* name, async::Counter c) { anum(name, async::counter(kd, c)); }

// The sum of cq_lost over every async task.
u64 async_lost(Kd kd) {
    u64 n = 0;
    for (u64 t = 0; t < async::TASKS; ++t) n += async::cq_lost(kd, t);
    return n;
}

// Counts AIO worker slots that are not FREE; unlike workers_alive, a zombie still counts.
u64 async_workers(Kd kd) {
    u64 n = 0;
    for (u64 s = 0; s < sched::SLOTS; ++s)
        if (sched::tget(kd, s, sched::f::state) != sched::FREE && sched::kind_of(kd, s) == sched::KIND_AIO) ++n;
    return n;
}

void async_zahlen(Kd kd) {
    using async::Counter;
    const struct {
        const char* name;
        Counter c;
    } rows[] = {
        {"submitted", async::SUBMITTED}, {"completed", async::COMPLETED}, {"cancelled", async::CANCELS},
        {"stale", async::STALE},         {"failed", async::FAILS},        {"full", async::FULL},
        {"timeouts", async::TIMEOUTS},   {"reaped", async::REAPED},       {"abandoned", async::ABANDONED},
        {"posted", async::POSTED},       {"denied", async::DENIED},       {"workruns", async::WORKRUNS},
    };
    // One line per counter, in table order.
    for (const auto& r : rows) hnum_a(kd, r.name, r.c);
    anum("used", async::used(kd));
    anum("live", async::live(kd));
    anum("lost", async_lost(kd));
    anum("objects", handle::objects_used(kd));
    anum("inflight", handle::req_live(kd));
    anum("bytes", async::bytes_per_request());
    anum("workers", async_workers(kd));
    anum("tasks", 64);
}

}  // namespace

// Selector 50 is waited for before the counters are printed, so they include that run.
void asyncs(Kd kd) {
    if (!kstate::mode_on(kd, mode::async)) {
        serial::puts("async: skipped");
        serial::nl();
        return;
    }
    serial::puts("async: begin");
    serial::nl();
    i64 code = run_and_wait(kd, 50, 0);
    serial::puts("async: ring 3 exit=");
    code_dec(code);
    serial::nl();
    async_zahlen(kd);
    serial::puts("async: done");
    serial::nl();
}

// Silent without abench; prints only the frequency and worker count after ring-3 selector 51.
void async_bench(Kd kd) {
    if (!kstate::mode_on(kd, mode::abench)) return;
    run_and_wait(kd, 51, 0);
    anum("abench-khz", time_::khz(kd));
    anum("abench-workers", async_workers(kd));
}
namespace {

// Starts the four ring-3 vector tests side by side, then waits for each in
// the order of creation; the exit values in order.
void vec_four(Kd kd, const u64 (&args)[4], i64 (&codes)[4]) {
    // All four are created before any is waited for, so they run at once. A failed create gives -1
    // for that one without stopping the others.
    u64 slots[4];
    for (u64 i = 0; i < 4; ++i) slots[i] = proc::create(kd, 53, args[i], 2);
    for (u64 i = 0; i < 4; ++i) codes[i] = slots[i] ? kutil::wait_for(kd, slots[i]) : -1;
}

void vec_codes(const char* label, const i64 (&codes)[4]) {
    serial::puts(label);
    for (u64 i = 0; i < 4; ++i) {
        if (i) serial::put(' ');
        code_dec(codes[i]);
    }
    serial::nl();
}

}  // namespace

// Gated by the fpu option OPT_VECPROC, not by a mode word.
void vectors(Kd kd) {
    if (!fpu::want(kd, fpu::OPT_VECPROC)) {
        serial::puts("vec: skipped");
        serial::nl();
        return;
    }
    serial::puts("vec: begin");
    serial::nl();
    i64 codes[4];
    vec_four(kd, {1, 2, 3, 0x204}, codes);
    vec_codes("vec: exit=", codes);
    // Unsigned and wrapping: a -1 or -2 among them makes the sum meaningless,
    // and clean says so.
    u64 sum = 0;
    bool clean = true;
    // With the codes 0, 0, -1 and 0, the sum wraps to 18446744073709551615 and clean is 0.
    for (i64 c : codes) {
        sum = wrap_add(sum, static_cast<u64>(c));
        clean = clean && c == 0;
    }
    line("vec: sum=", sum);
    line("vec: clean=", clean ? 1 : 0);
}
// Ring-3 hogs eat memory until the kernel refuses; the figures show whether
// the reserve held, who was killed and that every frame came back.
void speicherdruck(Kd kd) {
    // Never runs under desk. The three words are independent and run in order: one hog, three hogs
    // at once, then the writing hog.
    if (kstate::mode_on(kd, mode::desk)) return;
    bool one = kstate::mode_on(kd, mode::memhog), three = kstate::mode_on(kd, mode::memhogn),
         writer = kstate::mode_on(kd, mode::hogwrite);
    if (!one && !three && !writer) return;
    serial::puts("speicherdruck: start\n");
    line("speicherdruck: frei=", mem::frames_free(kd));
    constexpr u64 HOG = 66, HOGWRITE = 67;
    // Each line after its waits, so the hogs' own lines stay apart.
    if (one) {
        i64 code = run_and_wait(kd, HOG, 1);
        serial::puts("speicherdruck: code=");
        code_dec(code);
        serial::nl();
    }
    if (three) {
        u64 slots[3];
        i64 codes[3];
        // The three hogs get arguments 1, 2 and 3 and are all created before the first wait.
        for (u64 i = 0; i < 3; ++i) slots[i] = proc::create(kd, HOG, i + 1, 2);
        for (u64 i = 0; i < 3; ++i) codes[i] = slots[i] ? kutil::wait_for(kd, slots[i]) : -1;
        serial::puts("speicherdruck: code=");
        for (u64 i = 0; i < 3; ++i) {
            if (i) serial::put(' ');
            code_dec(codes[i]);
        }
        serial::nl();
    }
    if (writer) {
        // The writing hog's file needs a root: the ATA master's, unformatted,
        // when nothing is mounted yet this early in the boot.
        if (!fs::ready(kd) && blk::present(kd) != 0) {
            // Without a mounted root but with a disk, the ATA master is set up and mounted here.
            // With no disk, the writer runs with no root.
            blk::use_ata(kd, kutil::root_blocks(kd));
            line("speicherdruck: fs=", fs::mount(kd) ? 1 : 0);
        }
        i64 code = run_and_wait(kd, HOGWRITE, 1);
        serial::puts("speicherdruck: code=");
        code_dec(code);
        serial::nl();
    }
    // The reserve, refusal and OOM figures are read after every hog has ended.
    line("speicherdruck: nach=", mem::frames_free(kd));
    line("speicherdruck: res=", kstate::get(kd, layout::MEM_USER_RESERVE));
    line("speicherdruck: hits=", kstate::get(kd, layout::MEM_USER_REFUSALS));
    line("speicherdruck: kills=", sys::oom_kills(kd));
    line("speicherdruck: syncs=", sys::oom_syncs(kd));
    serial::puts("speicherdruck: lebt=1\n");
}
void users(Kd kd) {
    if (!kstate::mode_on(kd, mode::k13run)) {
        serial::puts("k13: skipped");
        serial::nl();
        return;
    }
    serial::puts("k13: begin");
    serial::nl();
    // Selector 16 runs whether or not zombie is set; the zombie check below needs the word.
    i64 code = run_and_wait(kd, 16, 0);
    serial::puts("k13: ring 3 exit=");
    code_dec(code);
    serial::nl();
    if (!kstate::mode_on(kd, mode::zombie)) return;
    // Zombie processes are counted before selector 17 and again after 40 sleeps of 2 ticks, 80
    // ticks in all.
    u64 z0 = sched::zombies(kd, sched::KIND_PROCESS);
    run_and_wait(kd, 17, 0);
    for (int i = 0; i < 40; ++i) sched::sleep_ticks(kd, 2);
    serial::puts("k13: zombies=");
    serial::dec(z0);
    serial::puts(" after=");
    serial::dec(sched::zombies(kd, sched::KIND_PROCESS));
    serial::nl();
}
namespace {

void bus_line(const char* label, u64 v) {
    serial::puts(label);
    serial::dec(v);
    serial::nl();
}

void bus_code(const char* label, i64 code) {
    serial::puts(label);
    code_dec(code);
    serial::nl();
}

// Reads the bus statistic at the given offset and prints it as one line.
void buszahl(Kd kd, const char* label, u64 offset) { bus_line(label, bus::stat(kd, offset)); }

}  // namespace

// Runs selectors 60, 62 and 63 one after another, each waited for before the next, then prints the
// notification counts and the bus statistics table.
void busround(Kd kd) {
    if (!kstate::mode_on(kd, mode::busbench)) {
        serial::puts("bus: skipped");
        serial::nl();
        return;
    }
    serial::puts("bus: begin");
    serial::nl();
    bus_code("bus: a exit=", run_and_wait(kd, 60, 0));
    bus_code("bus: d exit=", run_and_wait(kd, 62, 0));
    bus_code("bus: s exit=", run_and_wait(kd, 63, 0));
    bus_line("bus: meldungen=", bus::noti_count(kd));
    bus_line("bus: neu=", bus::noti_seen(kd));
    const struct {
        const char* label;
        u64 offset;
    } rows[] = {
        {"bus: regs=", bus::h::regs},           {"bus: sends=", bus::h::sends},
        {"bus: recvs=", bus::h::recvs},         {"bus: denied=", bus::h::denied},
        {"bus: drops=", bus::h::drops},         {"bus: clipsets=", bus::h::clip_sets},
        {"bus: clipgets=", bus::h::clip_gets},  {"bus: segs=", bus::h::segs},
        {"bus: segseiten=", bus::h::seg_pages}, {"bus: sperre=", bus::h::takes},
    };
    for (const auto& r : rows) buszahl(kd, r.label, r.offset);
    bus_line("bus: verlauf=", bus::clip_count(kd));
    serial::puts("bus: done");
    serial::nl();
}

// Three processes at once, on every CPU that takes ring-3 work: a sender
// numbering its messages, a receiver counting each number once, and a
// subscriber that exits while the sender still publishes.
void busflut(Kd kd) {
    // Also off under busbench, so the flood and the bus round never run on the same boot.
    if (!kstate::mode_on(kd, mode::bus) || kstate::mode_on(kd, mode::busbench) || kstate::mode_on(kd, mode::nobus))
        return;
    // Waits as long as messages move: a loaded host slows the run down, only
    // a run in which nothing was received for STILL_NS counts as hung.
    constexpr u64 PROCS = 3, STILL_NS = 30000000000ull;
    const char* labels[PROCS] = {"bus: flut a exit=", "bus: flut b exit=", "bus: flut s exit="};
    serial::puts("bus: flut begin");
    serial::nl();
    u64 frames = mem::frames_free(kd);
    u64 slots[PROCS] = {proc::create(kd, 68, 0, 2), proc::create(kd, 69, 0, 2), proc::create(kd, 70, 0, 2)};
    i64 codes[PROCS] = {-1, -1, -1};
    // A failed create starts closed, so its code stays -1.
    bool open[PROCS] = {slots[0] != 0, slots[1] != 0, slots[2] != 0};
    u64 cpus = 0;
    u64 seen = bus::stat(kd, bus::h::recvs), since = time_::mono_ns(kd);
    while (open[0] || open[1] || open[2]) {
        u64 now = time_::mono_ns(kd), recvs = bus::stat(kd, bus::h::recvs);
        if (recvs != seen) {
            seen = recvs;
            since = now;
        } else if (now - since > STILL_NS) {
            break;
        }
        for (u64 i = 0; i < PROCS; ++i) {
            if (!open[i]) continue;
            u64 st = sched::tget(kd, slots[i], sched::f::state);
            // Each process seen RUNNING at a sample marks its CPU's bit, taken modulo 64; only
            // CPUs caught at one of these once-a-tick samples count.
            if (st == sched::RUNNING) cpus |= 1ull << (sched::cpu_of(kd, slots[i]) & 63);
            // A zombie's exit code is read before the reap frees its slot.
            if (st != sched::ZOMBIE) continue;
            codes[i] = static_cast<i64>(sched::tget(kd, slots[i], sched::f::exit));
            proc::reap(kd, slots[i]);
            open[i] = false;
        }
        sched::sleep_ticks(kd, 1);
    }
    for (u64 i = 0; i < PROCS; ++i) bus_code(labels[i], open[i] ? -2 : codes[i]);
    u64 left = 0;
    // Messages still queued in any mailbox after the run.
    for (u64 t = 0; t < bus::MAILBOXES; ++t) left += bus::box_count(kd, t);
    bus_line("bus: flut reste=", left);
    // Frames not back once all three are gone, the shared segment's included.
    bus_code("bus: flut rahmen=", static_cast<i64>(frames) - static_cast<i64>(mem::frames_free(kd)));
    bus_line("bus: flut cpus=", static_cast<u64>(__builtin_popcountll(cpus)));
    serial::puts("bus: flut done");
    serial::nl();
}

// Needs clipdemo and a bus. Runs selector 60, the same one as busround's "a", and prints the
// clipboard count before and after.
void clipdemo(Kd kd) {
    if (!kstate::mode_on(kd, mode::clipdemo)) {
        serial::puts("clipdemo: skipped");
        serial::nl();
        return;
    }
    if (kstate::mode_on(kd, mode::nobus)) {
        serial::puts("clipdemo: nobus");
        serial::nl();
        return;
    }
    serial::puts("clipdemo: begin");
    serial::nl();
    bus_line("clipdemo: verlauf0=", bus::clip_count(kd));
    bus_code("clipdemo: a exit=", run_and_wait(kd, 60, 0));
    buszahl(kd, "clipdemo: clipsets=", bus::h::clip_sets);
    buszahl(kd, "clipdemo: clipgets=", bus::h::clip_gets);
    bus_line("clipdemo: verlauf=", bus::clip_count(kd));
    serial::puts("clipdemo: done");
    serial::nl();
}


// Silent unless async is set and a file system is ready.
void asyncs_fs(Kd kd) {
    if (!kstate::mode_on(kd, mode::async) || !fs::ready(kd)) return;
    i64 code = run_and_wait(kd, 52, 0);
    serial::puts("asyncfs: ring 3 exit=");
    code_dec(code);
    serial::nl();
}
// Not run when the window manager owns the shell or under vesk. An empty console script prints "no
// script"; otherwise the shell's exit code is printed as the command count.
void shell(Kd kd) {
    if (wm_owns_shell(kd) || kstate::mode_on(kd, mode::vesk)) return;
    u64 len = kstate::get(kd, layout::CONSOLE_SCRIPT_LEN);
    if (len == 0) {
        serial::puts("sh: no script");
        serial::nl();
        return;
    }
    serial::puts("sh: input bytes=");
    serial::dec(len);
    serial::nl();
    i64 code = run_and_wait(kd, SHELL_SELECTOR, 0);
    serial::puts("sh: commands=");
    code_dec(code);
    serial::nl();
}
namespace {

// With "usbstick": block 1 of the first USB stick as it stands, then block 2
// written with a pattern and read back, all through the block layer. Never
// on a boot whose root launch mounts the stick: its data is the user's.
void usb_stick_check(Kd kd) {
    // Skipped under vesk, so a stick the root launch mounts is never written. One frame serves as
    // the 512-byte block buffer and is freed before the line is printed.
    if (!kstate::mode_on(kd, mode::usbstick) || kstate::mode_on(kd, mode::vesk) || usb::msc_ready(kd) == 0) return;
    u64 b = mem::frame_alloc(kd);
    if (b == 0) return;
    u64 rd = blk::read_on(kd, blk::DEV_USB0, 1, b), sum = 0;
    // Each byte is weighted by its position plus one, so the same bytes in another order give
    // another sum.
    for (u64 i = 0; i < 512; ++i) sum += (i + 1) * kstate::get8(b + i);
    // The pattern byte is (i*7+0x5A) & 0xFF: i=0 gives 0x5A, and i=37 gives 349 & 255, which is
    // 93.
    for (u64 i = 0; i < 512; ++i) kstate::set8(b + i, (i * 7 + 0x5A) & 0xFF);
    u64 wr = blk::write_on(kd, blk::DEV_USB0, 2, b);
    // The buffer is cleared before the read-back, so a read that leaves it untouched fails the
    // comparison.
    arch::fill_words(b, 0, 64);
    u64 back = blk::read_on(kd, blk::DEV_USB0, 2, b), same = 1;
    for (u64 i = 0; i < 512; ++i)
        if (kstate::get8(b + i) != ((i * 7 + 0x5A) & 0xFF)) same = 0;
    mem::frame_free(kd, b);
    serial::puts("k17: stick rd=");
    serial::dec(rd);
    serial::puts("  sum=");
    serial::dec(sum);
    serial::puts("  wr=");
    serial::dec(wr);
    serial::puts("  back=");
    serial::dec(back);
    serial::puts("  same=");
    serial::dec(same);
    serial::nl();
}

// "present=" is the USB core's count of unplug events, not a flag.
void unplug_line(Kd kd, const char* head, bool events) {
    // The first figure is 1 when the block layer still reports DEV_USB0 present, else 0.
    serial::puts(head);
    serial::dec(blk::present_on(kd, blk::DEV_USB0) != 0 ? 1 : 0);
    serial::puts("  devices=");
    serial::dec(usb::count(kd));
    if (events) {
        serial::puts("  present=");
        serial::dec(usb::unplugs(kd));
    }
    serial::nl();
}

// With "unplug": every USB device torn down at once.
void usb_unplug(Kd kd) {
    unplug_line(kd, "k17: before unplug=", false);
    usb::unplug_now(kd);
    unplug_line(kd, "k17: after unplug=", true);
}

}  // namespace

// The legacy test runs first with usbleg. The stick check does its own readiness test, so it runs
// before the controller check below.
void usb_stage(Kd kd) {
    if (kstate::mode_on(kd, mode::usbleg)) xhci::legtest(kd);
    usb::stage(kd);
    usb_stick_check(kd);
    // Without a working controller there is nothing to hand over or pull.
    if (!usb::ready(kd)) return;
    if (usb::have_mouse(kd)) {
        // The mouse takes the screen size, or 1024 by 768 without graphics.
        u64 w = gfx::ready(kd) ? gfx::width(kd) : 1024, h = gfx::ready(kd) ? gfx::height(kd) : 768;
        gfx::mouse_adopt(kd, w, h);
    }
    if (kstate::mode_on(kd, mode::unplug)) usb_unplug(kd);
}
// Once per boot with "usbhold": 900 ticks of USB and EHCI polling, then the
// USB report.
void usb_hold(Kd kd) {
    // The static flag makes a second call on the same boot return at once.
    static bool held = false;
    if (held || !kstate::mode_on(kd, mode::usbhold)) return;
    held = true;
    serial::puts("k17: hold");
    serial::nl();
    bool polls = kstate::mode_on(kd, mode::usbpoll);
    // Each of the 900 rounds polls once, then idles until TICKS changes, so the loop lasts about
    // 900 ticks. usb::poll runs only with usbpoll, EHCI polling always.
    for (u64 i = 0; i < 900; ++i) {
        if (polls) usb::poll(kd);
        ehci::poll(kd);
        usb::hotplug_work(kd);
        gfx::media_step(kd);
        u64 t = kstate::get(kd, layout::TICKS);
        while (kstate::get(kd, layout::TICKS) == t) arch::idle();
    }
    usb::report(kd);
    serial::puts("k17: free");
    serial::nl();
}
namespace {

// Counts live vector tasks up to the slot high-water mark, leaving out FREE and ZOMBIE slots.
u64 vec_tasks_alive(Kd kd) {
    u64 n = 0;
    for (u64 s = 0; s < sched::slot_high_water(kd); ++s) {
        u64 st = sched::tget(kd, s, sched::f::state);
        if (sched::kind_of(kd, s) == sched::KIND_VECTOR && st != sched::FREE && st != sched::ZOMBIE) ++n;
    }
    return n;
}

}  // namespace

// Silent without OPT_VECPROC, and prints skipped when the option is wanted but the FPU is not
// enabled. cores is FPU_APS plus one. Six vector tasks are started, failed creates are skipped,
// and the stage waits until none is alive. clean is 1 when the exit codes sum to 0, and onmask ORs
// every task's CPU mask.
void vectors_smp(Kd kd) {
    constexpr u64 TASKS = 6;
    if (!fpu::want(kd, fpu::OPT_VECPROC)) return;
    if (!fpu::enabled(kd)) {
        serial::puts("vecsmp: skipped");
        serial::nl();
        return;
    }
    serial::puts("vecsmp: begin");
    serial::nl();
    line("vecsmp: cores=", kstate::get(kd, layout::FPU_APS) + 1);
    u64 slots[TASKS];
    for (u64& s : slots) s = sched::create(kd, sched::KIND_VECTOR, 1, 0, 0);
    for (u64 s : slots)
        if (s != 0) sched::start(kd, s);
    while (vec_tasks_alive(kd) > 0) sched::sleep_ticks(kd, 1);
    u64 sum = 0, mask = 0;
    serial::puts("vecsmp: exit=");
    for (u64 s : slots) {
        if (s == 0) continue;
        u64 code = sched::tget(kd, s, sched::f::exit);
        serial::dec(code);
        serial::put(' ');
        sum += code;
        mask |= sched::cpu_mask(kd, s);
    }
    serial::nl();
    serial::puts("vecsmp: onmask=");
    serial::hex(mask);
    serial::nl();
    line("vecsmp: clean=", sum == 0 ? 1 : 0);
}
void ring3_smp(Kd kd) {
    if (!fpu::want(kd, fpu::OPT_R3SMP)) return;
    serial::puts("r3smp: begin");
    serial::nl();
    // 0x100 is added to every argument when the FPU is not enabled, so the tasks get 5 to 8 or
    // 0x105 to 0x108.
    u64 flag = fpu::enabled(kd) ? 0 : 0x100;
    i64 codes[4];
    vec_four(kd, {flag + 5, flag + 6, flag + 7, flag + 8}, codes);
    vec_codes("r3smp: exit=", codes);
}
namespace {

// 400 rounds of 250 give the 100,000 operations the ops line reports as n.
constexpr u64 BENCH_ROUNDS = 400, BENCH_INNER = 250;

// A save area of its own for one benchmark run, reset and loaded so the
// registers are in a known state; 0 without a free frame.
u64 bench_area(Kd kd) {
    u64 area = mem::frame_alloc(kd);
    if (area == 0) return 0;
    fpu::area_init(kd, area);
    fpu::restore(kd, area);
    return area;
}

// The TSC cycles since t0, with wrap_sub covering a wrap.
u64 tsc_since(u64 t0) { return wrap_sub(time_::tsc(), t0); }

// min is the fastest round of 250 save-and-restore pairs, and mitt is the total over all 100,000
// pairs. The empty loop's reads of FPU_SIZE go into acc, which is printed so the loop is not
// dropped. je is the per-pair difference of the minima. For example, min 50000 and leermin 1000
// give 196, and it is clamped at 0.
void bench_ops(Kd kd) {
    if (!fpu::enabled(kd)) {
        serial::puts("fpubench: ops aus");
        serial::nl();
        return;
    }
    // The boot task's own vector state is put aside while the bench's runs.
    fpu::KernelSection ks(kd);
    u64 area = bench_area(kd);
    if (area == 0) return;
    u64 min = ~0ull, total = 0;
    for (u64 r = 0; r < BENCH_ROUNDS; ++r) {
        u64 t0 = time_::tsc();
        for (u64 i = 0; i < BENCH_INNER; ++i) {
            fpu::save(kd, area);
            fpu::restore(kd, area);
        }
        u64 d = tsc_since(t0);
        if (d < min) min = d;
        total = wrap_add(total, d);
    }
    u64 empty_min = ~0ull, acc = 0;
    for (u64 r = 0; r < BENCH_ROUNDS; ++r) {
        u64 t0 = time_::tsc();
        for (u64 i = 0; i < BENCH_INNER; ++i) acc = wrap_add(acc, kstate::get(kd, layout::FPU_SIZE));
        u64 d = tsc_since(t0);
        if (d < empty_min) empty_min = d;
    }
    serial::puts("fpubench: ops n=");
    serial::dec(BENCH_ROUNDS * BENCH_INNER);
    serial::puts("  min=");
    serial::dec(min / BENCH_INNER);
    serial::puts("  mitt=");
    serial::dec(total / (BENCH_ROUNDS * BENCH_INNER));
    serial::puts("  leermin=");
    serial::dec(empty_min / BENCH_INNER);
    serial::puts("  je=");
    serial::dec(min > empty_min ? (min - empty_min) / BENCH_INNER : 0);
    serial::puts("  acc=");
    serial::hex(acc);
    serial::nl();
    mem::frame_free(kd, area);
}

// The fastest round of each part is kept separately, so save, restore and a set-and-clear pair of
// TS each get their own per-operation figure.
void bench_parts(Kd kd) {
    if (!fpu::enabled(kd)) return;
    fpu::KernelSection ks(kd);
    u64 area = bench_area(kd);
    if (area == 0) return;
    u64 sav = ~0ull, lad = ~0ull, ts = ~0ull;
    for (u64 r = 0; r < BENCH_ROUNDS; ++r) {
        u64 t0 = time_::tsc();
        for (u64 i = 0; i < BENCH_INNER; ++i) fpu::save(kd, area);
        u64 d = tsc_since(t0);
        if (d < sav) sav = d;
        t0 = time_::tsc();
        for (u64 i = 0; i < BENCH_INNER; ++i) fpu::restore(kd, area);
        d = tsc_since(t0);
        if (d < lad) lad = d;
        t0 = time_::tsc();
        for (u64 i = 0; i < BENCH_INNER; ++i) {
            fpu::ts_set();
            fpu::ts_clear();
        }
        d = tsc_since(t0);
        if (d < ts) ts = d;
    }
    serial::puts("fpubench: teile sav");
    serial::dec(sav / BENCH_INNER);
    serial::puts("  lad=");
    serial::dec(lad / BENCH_INNER);
    serial::puts("  ts=");
    serial::dec(ts / BENCH_INNER);
    serial::nl();
    mem::frame_free(kd, area);
}

// Counts live tasks of the given kind below the high-water mark; FREE and ZOMBIE slots do not
// count.
u64 bench_alive(Kd kd, u64 kind) {
    u64 n = 0;
    for (u64 s = 0; s < sched::slot_high_water(kd); ++s) {
        u64 st = sched::tget(kd, s, sched::f::state);
        if (sched::kind_of(kd, s) == kind && st != sched::FREE && st != sched::ZOMBIE) ++n;
    }
    return n;
}

// Both tasks are created before either starts. each divides the cycles by the change in the global
// switch count. For example, 2,000,000 cycles over 4,000 switches gives 500, and 0 switches prints
// 0.
void bench_arm(Kd kd, u64 kind, const char* label) {
    u64 a = sched::create(kd, kind, 1, 0, 0), b = sched::create(kd, kind, 1, 0, 0);
    if (a == 0 || b == 0) return;
    u64 sw0 = sched::switch_total(kd), t0 = time_::tsc();
    sched::start(kd, a);
    sched::start(kd, b);
    // The tasks end by themselves after a fixed number of yields.
    while (bench_alive(kd, kind) > 0) sched::sleep_ticks(kd, 1);
    u64 cycles = tsc_since(t0), switches = wrap_sub(sched::switch_total(kd), sw0);
    serial::puts(label);
    serial::puts("  switches=");
    serial::dec(switches);
    serial::puts("  cycles=");
    serial::dec(cycles);
    serial::puts("  each=");
    serial::dec(switches != 0 ? cycles / switches : 0);
    serial::nl();
}

}  // namespace

// Three ops runs and two parts runs. The vector-task arm runs only with an enabled FPU, while the
// yield arm always runs.
void fpu_bench(Kd kd) {
    if (!fpu::want(kd, fpu::OPT_BENCH)) return;
    for (u64 i = 0; i < 3; ++i) bench_ops(kd);
    for (u64 i = 0; i < 2; ++i) bench_parts(kd);
    bench_arm(kd, sched::KIND_YIELD, "fpubench: armA c");
    if (fpu::enabled(kd)) bench_arm(kd, sched::KIND_VECTOR, "fpubench: armB c");
    serial::puts("fpubench: bytes=");
    serial::dec(fpu::area_size(kd));
    serial::puts("  areas=");
    serial::dec(kstate::get(kd, layout::FPU_AREAS));
    serial::puts("  frames=");
    serial::dec(fpu::AREA);
    serial::nl();
}
// The VM calls from ring 3, once the hypervisor stage has switched SVM on.
// With a second CPU the test is held there, so a guest is entered on a CPU
// other than the one that enabled SVM.
void hv_ring3(Kd kd) {
    // Needs the hypervisor option and a ready hypervisor. The create and the pin to CPU 1 happen
    // with interrupts off on this CPU, so no tick here switches to the new task between the two. A
    // failed create returns without a line.
    if (!hv::on(kd, hv::O_HV) || !hv::ready(kd)) return;
    bool second = cpu::online(kd, 1);
    if (second) {
        serial::puts("hv: ring 3 cpu=1");
        serial::nl();
    }
    u64 flags = sched::irq_save();
    u64 slot = proc::create_cap(kd, 15, 0x2A, 2);
    if (slot != 0 && second) sched::set_affinity(kd, slot, 1);
    sched::irq_restore(flags);
    if (slot == 0) return;
    i64 e = kutil::wait_for(kd, slot);
    serial::puts("hv: ring 3 exit=");
    code_dec(e);
    serial::nl();
}
void ring3(Kd kd) {
    if (kstate::mode_on(kd, mode::noring3)) {
        serial::puts("ring3: skipped");
        serial::nl();
        return;
    }
    // A false result from user::run prints FAILED; the stage still returns normally.
    if (!user::run(kd)) {
        serial::puts("ring3: FAILED");
        serial::nl();
    }
}
// One line of eBPF hook counters, printed without any mode check.
void ebpfhook_report(Kd kd) {
    serial::puts("ebpf:");
    serial::puts(" on=");
    serial::dec(ebpfhook::on(kd));
    serial::puts(" laden=");
    serial::dec(ebpfhook::loaded(kd));
    serial::puts(" sehen=");
    serial::dec(ebpfhook::seen(kd));
    serial::puts(" verwerf=");
    serial::dec(ebpfhook::drops(kd));
    serial::puts(" durch=");
    serial::dec(ebpfhook::passes(kd));
    serial::puts(" abbruch=");
    serial::dec(ebpfhook::aborts(kd));
    serial::nl();
}
void mem_stress_report(Kd kd) {
    if (!kstate::mode_on(kd, mode::memstress)) return;
    // Half the free frames, capped at 200000. For example, 600000 free frames give 200000 and
    // 100000 give 50000. The remaining figures are read from the layout fields after mem::stress
    // returns, and the high probe runs after that line.
    u64 want = mem::frames_free(kd) / 2;
    if (want > 200000) want = 200000;
    u64 ok = mem::stress(kd, want);
    serial::puts("memstress: want=");
    serial::dec(want);
    serial::puts(" got=");
    serial::dec(kstate::get(kd, layout::MEM_STRESS_GOT));
    serial::puts(" high=");
    serial::hex(kstate::get(kd, layout::MEM_STRESS_HIGH));
    serial::puts(" before=");
    serial::dec(kstate::get(kd, layout::MEM_STRESS_BEFORE));
    serial::puts(" low=");
    serial::dec(kstate::get(kd, layout::MEM_STRESS_LOW));
    serial::puts(" after=");
    serial::dec(kstate::get(kd, layout::MEM_STRESS_AFTER));
    serial::puts(" bad=");
    serial::dec(kstate::get(kd, layout::MEM_STRESS_BAD));
    serial::puts(" seen=");
    serial::dec(kstate::get(kd, layout::MEM_STRESS_SEEN));
    serial::puts(" ok=");
    serial::dec(ok ? 1 : 0);
    serial::nl();
    u64 ok2 = mem::probe_high(kd);
    serial::puts("memprobe: at=");
    serial::hex(kstate::get(kd, layout::MEM_PROBE_ADDR));
    serial::puts(" ok=");
    serial::dec(ok2 ? 1 : 0);
    serial::nl();
}

}  // namespace kmain
