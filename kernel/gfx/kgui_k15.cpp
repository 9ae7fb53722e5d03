// The GUI-services test program, once k15_start has started it: the boot
// thread waits for it, since nothing else keeps the run going meanwhile.
#include "kernel/gfx/kgui.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"

namespace kgui {

namespace {
constexpr u64 WAIT_TICKS = 9000;  // 90 s at 100 Hz
}  // namespace

// Waits for the GUI-services test program k15_start started and reaps it.
u64 k15_wait(Kd kd, u64 slot) {
    if (slot == 0) return 0;
    for (u64 t = 0; t < WAIT_TICKS; ++t) {
        if (sched::tget(kd, slot, sched::f::state) == sched::ZOMBIE) {
            u64 code = sched::tget(kd, slot, sched::f::exit);
            proc::reap(kd, slot);
            serial::puts("wig: test exit=");
            serial::dec(code);
            serial::nl();
            return slot;
        }
        sched::sleep_ticks(kd, 1);
    }
    serial::puts("wig: test still running");
    serial::nl();
    return slot;
}

}  // namespace kgui
