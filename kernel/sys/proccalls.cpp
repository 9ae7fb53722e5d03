// The process calls that wait and ask: wait4 (reaping a child's exit code)
// and getppid, and the getuid family.
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

namespace f = sched::f;

constexpr u64 WNOHANG = 1;
constexpr u64 WAIT_ROUNDS = 100000;
constexpr u64 ANY = ~0ull;  // pid -1

bool matches(Kd kd, u64 s, u64 task, u64 pid) {
    if (s == task || sched::tget(kd, s, f::parent_slot) != task) return false;
    return pid == 0 || sched::tget(kd, s, f::pid) == pid;
}

}  // namespace

u64 find_zombie_child(Kd kd, u64 task, u64 pid) {
    u64 h = sched::slot_high_water(kd);
    for (u64 s = 0; s < h && s < sched::SLOTS; ++s)
        if (sched::tget(kd, s, f::state) == sched::ZOMBIE && matches(kd, s, task, pid)) return s;
    return sched::NONE;
}

u64 find_child(Kd kd, u64 task, u64 pid) {
    u64 h = sched::slot_high_water(kd);
    for (u64 s = 0; s < h && s < sched::SLOTS; ++s)
        if (sched::tget(kd, s, f::state) != sched::FREE && matches(kd, s, task, pid)) return s;
    return sched::NONE;
}

u64 do_wait4(Kd kd, u64 task, u64 pid, u64 status, u64 options) {
    const u64 FAULT = errno_::neg(errno_::efault), CHILD = errno_::neg(errno_::echild);
    // The status is stored, so the range must be writable, not merely present.
    if (status != 0 && !(in_window(status, 4) && proc::user_writable(kd, task, status, 4))) return FAULT;
    if (pid == ANY) pid = 0;
    bool first = kstate::mode_on(kd, mode::waitfirst);
    u64 only = sched::NONE;
    if (first) {
        only = find_child(kd, task, pid);
        if (only == sched::NONE) return CHILD;
        pid = sched::tget(kd, only, f::pid);
    }
    for (u64 round = 0; round < WAIT_ROUNDS; ++round) {
        // Interrupts stay off from the search until the CPU is given up:
        // the state is set to waiting before the last look, so a child that
        // ends in between finds the waiter and wakes it.
        u64 flags = sched::irq_save();
        sched::tset(kd, task, f::awaited_pid, pid);
        bool wait = (options & WNOHANG) == 0;
        if (wait) sched::tset(kd, task, f::state, sched::WAITING);
        u64 z = find_zombie_child(kd, task, pid);
        if (z == sched::NONE && find_child(kd, task, pid) == sched::NONE) {
            sched::tset(kd, task, f::state, sched::RUNNING);
            sched::irq_restore(flags);
            return CHILD;
        }
        if (z != sched::NONE) {
            sched::tset(kd, task, f::state, sched::RUNNING);
            sched::irq_restore(flags);
            // Tested again right before the reap: a status that cannot be
            // stored must not cost the parent its child's exit code.
            if (status != 0 && !proc::user_writable(kd, task, status, 4)) return FAULT;
            u64 code = sched::tget(kd, z, f::exit), id = sched::tget(kd, z, f::pid);
            proc::reap(kd, z);
            if (status != 0 && !put32(kd, task, status, (code & 0xFF) << 8)) return FAULT;
            return id;
        }
        if (!wait) {
            sched::irq_restore(flags);
            return 0;
        }
        sched::schedule(kd);
        sched::irq_restore(flags);
    }
    return CHILD;
}

u64 do_getppid(Kd kd, u64 task) {
    u64 p = sched::tget(kd, task, f::parent_slot);
    return p < sched::SLOTS ? sched::tget(kd, p, f::pid) : 0;
}

u64 do_getid(Kd kd, u64 task, u64 field) {
    switch (field) {
    case f::uid: case f::gid: case f::euid: case f::egid: case f::suid: case f::sgid:
        return sched::tget(kd, task, field);
    default: return errno_::neg(errno_::einval);
    }
}

}  // namespace sys
