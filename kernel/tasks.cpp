/*
 * Kernel task bodies and the entry that picks one. KERNEL_TASK_MAIN takes the state base as a
 * plain integer under C linkage and forwards to main. main calls sched::enter_task, runs the body
 * chosen by the task's kind, then calls sched::exit_task with 0. The idle body repeats idle_pass
 * forever. The worker and grinder bodies write their round number into the slot's work field as
 * they go and exit with their round count. The vector and yield bodies exit with their own result.
 */
#include "kernel/tasks.hpp"

#include "kernel/acpi/acpiev.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/crypto/kargon.hpp"
#include "kernel/drv/usb/ehci.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/pwr/pwr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/aio.hpp"
#include "kernel/usb/usb.hpp"

namespace tasks {

// A kind with no case runs no body and goes straight to exit_task with code 0, as does any body
// that returns.
void main(Kd kd, u64 slot, u64 kind) {
    sched::enter_task(kd);
    switch (kind) {
    case sched::KIND_IDLE:
        idle(kd);
        break;
    case sched::KIND_WORKER:
        worker(kd, slot);
        break;
    case sched::KIND_GRINDER:
        grinder(kd, slot);
        break;
    case sched::KIND_NET:
        inet::netd_body(kd, slot);
        break;
    case sched::KIND_AIO:
        sys::aio_worker(kd, slot);
        break;
    case sched::KIND_VECTOR:
        vector_task(kd, slot);
        break;
    case sched::KIND_YIELD:
        yield_task(kd, slot);
        break;
    case sched::KIND_ARGON:
        kargon::spur_body(kd, slot);
        break;
    case sched::KIND_USBWATCH:
        usb::watch_body(kd, slot);
        break;
    default:
        break;
    }
    sched::exit_task(kd, 0);
}

void idle(Kd kd) {
    // Read once when the task starts; setting the nocstates mode afterwards does not change a
    // running idle loop.
    bool cstates = !kstate::mode_on(kd, mode::nocstates);
    for (;;) idle_pass(kd, cstates);
}

void idle_pass(Kd kd, bool cstates) {
    pwr::idle_wait(kd, cstates);
    // An unconfirmed display mode is reverted even when nobody else looks.
    gfx::disp_poll(kd);
    gfx::gpu_ereignis(kd);
    // The EHCI keyboard has no interrupt: its keys arrive while the CPU idles.
    ehci::poll(kd);
    acpiev::pump(kd);
}

// Busy-waits 40 rounds of 20000 pauses each and stores the round number 1..40 in the work field,
// so an observer sees that field climb to 40. The exit code 40 equals that final value.
void worker(Kd kd, u64 slot) {
    for (u64 i = 1; i <= 40; ++i) {
        for (u64 k = 0; k < 20000; ++k) arch::pause();
        sched::tset(kd, slot, sched::f::work, i);
    }
    sched::exit_task(kd, 40);
}

// Eight rounds of one million multiply-add steps followed by an xor-shift. The work field holds
// the finished round 1..8, and the exit code is 8.
void grinder(Kd kd, u64 slot) {
    u64 x = 0x243F6A8885A308D3ull;
    for (u64 i = 1; i <= 8; ++i) {
        for (u64 k = 0; k < 1000000; ++k) {
            x = wrap_add<u64>(wrap_mul<u64>(x, 0x5851F42D4C957F2Dull), 0x14057B7EF767814Full);
            x ^= x >> 33;
        }
        // The result is never read: keep the compiler from dropping the work.
        asm volatile("" : "+r"(x));
        sched::tset(kd, slot, sched::f::work, i);
    }
    sched::exit_task(kd, 8);
}

void vector_task(Kd kd, u64 slot) {
    // Without an enabled FPU the task exits with 0; otherwise the vector_test result becomes its
    // exit code.
    if (!fpu::enabled(kd)) sched::exit_task(kd, 0);
    sched::exit_task(kd, fpu::vector_test(kd, slot));
}

// Yields 20000 times without doing any work of its own, then exits with 0; the slot argument is
// ignored.
void yield_task(Kd kd, u64) {
    for (u64 i = 0; i < 20000; ++i) sched::yield_now(kd);
    sched::exit_task(kd, 0);
}

}  // namespace tasks

// The C-linkage entry takes the state base as a u64, so it needs no knowledge of the C++ types.
extern "C" void KERNEL_TASK_MAIN(u64 kd, u64 slot, u64 kind) { tasks::main(kd, slot, kind); }
