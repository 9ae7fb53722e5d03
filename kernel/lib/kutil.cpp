#include "kernel/lib/kutil.hpp"

#include "kernel/block/blk.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"

namespace kutil {

namespace {

// Switch-ins and ticks on a CPU: both grow while the task gets to run.
u64 progress(Kd kd, u64 slot) {
    return wrap_add(sched::tget(kd, slot, sched::f::runs), sched::tget(kd, slot, sched::f::ticks));
}

}  // namespace

i64 wait_for(Kd kd, u64 slot) {
    if (slot == 0) return -1;
    // Ticks follow the host's clock: on a loaded host a tick carries less
    // work, and a plain tick count gives up on tests that are merely slow.
    // The limit counts ticks in which the task did not get to run; the
    // overall bound only stops a task that runs for ever.
    u64 stalled = 0, seen = progress(kd, slot);
    for (u64 i = 0; stalled < WAIT_STALL_TICKS && i < WAIT_MAX_TICKS; ++i) {
        if (sched::tget(kd, slot, sched::f::state) == sched::ZOMBIE) {
            i64 code = static_cast<i64>(sched::tget(kd, slot, sched::f::exit));
            proc::reap(kd, slot);
            return code;
        }
        sched::sleep_ticks(kd, 1);
        u64 now = progress(kd, slot);
        stalled = now == seen ? stalled + 1 : 0;
        seen = now;
    }
    return -2;
}

u64 root_blocks(Kd kd) {
    u64 n = blk::capacity(kd);
    return n != 0 ? n : 4096;
}

u64 yes(bool b) { return b ? 1 : 0; }

void pnum(const char* name, u64 value) {
    serial::puts("pwr: ");
    serial::puts(name);
    serial::put('=');
    serial::dec(value);
    serial::nl();
}

void phex(const char* name, u64 value) {
    serial::puts("pwr: ");
    serial::puts(name);
    serial::put('=');
    serial::hex(value);
    serial::nl();
}

}  // namespace kutil
