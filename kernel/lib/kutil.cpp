#include "kernel/lib/kutil.hpp"

#include "kernel/block/blk.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"

namespace kutil {

i64 wait_for(Kd kd, u64 slot) {
    if (slot == 0) return -1;
    for (u64 i = 0; i < 2000; ++i) {
        if (sched::tget(kd, slot, sched::f::state) == sched::ZOMBIE) {
            i64 code = static_cast<i64>(sched::tget(kd, slot, sched::f::exit));
            proc::reap(kd, slot);
            return code;
        }
        sched::sleep_ticks(kd, 1);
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
