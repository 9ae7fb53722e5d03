// Boot stages of the core. Each decides from its own words whether to run.
#include "kernel/kmain.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/diag/hw.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/time.hpp"
#include "kernel/serial.hpp"

namespace {

// Read fresh on each call, so two reads bracket the ticks counted in between.
u64 tick_count(Kd kd) { return kstate::get(kd, layout::TICKS); }

void line(const char* text, u64 value) {
    serial::puts(text);
    serial::dec(value);
    serial::nl();
}

}  // namespace

namespace kmain {

// Ticks that pass during a fixed busy loop.
u64 spin(Kd kd) {
    u64 before = tick_count(kd);
    // A fixed 4,000,000 pauses; the result is how many ticks landed during them, showing whether
    // TICKS still advances.
    for (u64 i = 0; i < 4000000; ++i) arch::pause();
    return tick_count(kd) - before;
}

void hid_stage(Kd) {}
void provoke(Kd kd) {
    // The low three bits of mode word 0 pick the kind: 0 skips, 1 to 4 each provoke one fault, 5
    // to 7 print the line and do nothing more.
    u64 kind = kstate::mode_word(kd, 0) & 7;
    if (kind == 0) return;
    // Printed before the fault, so the log names the kind even if control never comes back here.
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

void ticks(Kd kd) {
    // notimer masks the timer, turns interrupts on and only measures the spin, with no wait for
    // ticks.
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
    u64 hz = apic::tsc_hz(kd);
    u64 t0 = time_::tsc();
    for (;;) {
        if (tick_count(kd) - start >= 20) break;
        // With a measured TSC rate the wait gives up after 3 seconds of cycles, 6,000,000,000 at 2
        // GHz; with hz 0 only 20 ticks end it.
        if (hz != 0 && time_::tsc() - t0 > 3 * hz) {
            serial::puts("ticks: KEINE MARKE, weiter!!!");
            serial::nl();
            break;
        }
        arch::idle();
    }
    serial::puts("ticks: ");
    // The absolute tick count is printed, not the ticks since start.
    serial::dec(tick_count(kd));
    serial::puts("  traps=");
    serial::dec(kstate::get(kd, layout::TRAP_COUNT));
    serial::nl();
    line("spin: ticks=+", spin(kd));
}
// Stages from here on have empty bodies and return at once.
void clock(Kd) {}
void scheduler(Kd) {}
void keyboard(Kd) {}
void processes(Kd) {}
void capabilities(Kd) {}
void handles(Kd) {}
void handle_bench(Kd) {}
void fuzzer(Kd) {}
void asyncs(Kd) {}
void async_bench(Kd) {}
void vectors(Kd) {}
void speicherdruck(Kd) {}
void users(Kd) {}
void busround(Kd) {}
void clipdemo(Kd) {}
void power_stage(Kd) {}
void power_test(Kd) {}
void filesystem(Kd) {}
void asyncs_fs(Kd) {}
void shell(Kd) {}
void ata_disk(Kd) {}
void usb_stage(Kd) {}
void audio_stage(Kd) {}
void moduls(Kd) {}
void usb_hold(Kd) {}
void vectors_smp(Kd) {}
void ring3_smp(Kd) {}
void fpu_bench(Kd) {}
void hv_ring3(Kd) {}
void ring3(Kd) {}
void ebpfhook_report(Kd) {}
void mem_stress_report(Kd) {}

}  // namespace kmain
