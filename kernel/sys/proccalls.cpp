// The process calls: spawn of the built-in program, fork and clone (a
// child that resumes from a copy of the caller's system-call frame), wait4
// (reaping a child's exit code), getppid and the getuid family.
#include "kernel/arch/cpu.hpp"
#include "kernel/bus/bus.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/time/rand.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/time/time.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

namespace f = sched::f;

constexpr u64 WNOHANG = 1, WUNTRACED = 2, WCONTINUED = 8;
constexpr u64 CONTINUED_STATUS = 0xFFFF;
constexpr u64 WAIT_ROUNDS = 100000;
constexpr u64 ANY = ~0ull;  // pid -1

// A thread is never a child, whatever its parent slot names.
bool matches(Kd kd, u64 s, u64 task, u64 pid) {
    if (s == task || sched::tget(kd, s, f::parent_slot) != task || proc::is_thread(kd, s)) return false;
    return pid == 0 || sched::tget(kd, s, f::pid) == pid;
}

constexpr u64 SPAWN_SLICE = 2;
constexpr u64 SPAWN_LAST = 16, SPAWN_BUSB = 61;
constexpr u64 FRAME_WORDS = 16;

constexpr u64 CLONE_VM = 0x100, CLONE_THREAD = 0x10000, CLONE_SETTLS = 0x80000, CLONE_PARENT_SETTID = 0x100000,
              CLONE_CHILD_CLEARTID = 0x200000;

bool is_process(Kd kd, u64 task) {
    return task < sched::SLOTS && sched::kind_of(kd, task) == sched::KIND_PROCESS;
}

// What a forked child or a new thread takes from its creator besides the
// address space. The break and the map cursors are the space's: a thread
// moves the same ones as its creator, a forked child copies of them.
void inherit_common(Kd kd, u64 from, u64 to) {
    file::inherit_task(kd, from, to);
    sched::fpu_inherit(kd, from, to);
    signal_::inherit(kd, from, to);
    const u64 words[] = {f::cwd_inode, f::user_sp, f::fs_base};
    for (u64 w : words) sched::tset(kd, to, w, sched::tget(kd, from, w));
    proc::cursors_copy(kd, from, to);
    netview::inherit(kd, from, to);
    ctr::inherit(kd, from, to);
    uio::adopt(kd, from, to);
}

// The child resumes in ring 3 from a copy of the caller's frame and sees 0
// as the call's result.
void fill_fork_frame(Kd kd, u64 child, u64 frame) {
    u64 to = proc::fork_frame(kd, child);
    for (u64 i = 0; i < FRAME_WORDS; ++i) kstate::set(to, 8 * i, kstate::get(frame, 8 * i));
    kstate::set(to, slot::rax, 0);
    sched::tset(kd, child, f::start_arg, proc::FORK_CHILD_MARK);
}

}  // namespace

u64 do_spawn(Kd kd, u64 task, u64 selector, u64 param) {
    if (selector == 0 || (selector > SPAWN_LAST && selector != SPAWN_BUSB)) return errno_::neg(errno_::einval);
    proc::reap_orphans(kd);
    // Interrupts stay off until the child carries the caller's view and
    // container, so its first instruction already runs under them.
    u64 flags = sched::irq_save();
    u64 child = proc::create(kd, selector, param, SPAWN_SLICE);
    u64 pid = 0;
    if (child != 0) {
        netview::inherit(kd, task, child);
        ctr::inherit(kd, task, child);
        pid = sched::pid_of(kd, child);
    }
    sched::irq_restore(flags);
    return child == 0 ? errno_::neg(errno_::enomem) : pid;
}

namespace {

// The task is being killed (SIGKILL, an end of its group).
bool ending(Kd kd, u64 task) { return (signal_::pending(kd, task) >> (signal_::sigkill - 1) & 1) != 0; }

// A kill that arrives while the copy runs abandons it, and the call ends
// with nothing taken; a kill already there at the call (the task ends on
// its way out) and every other signal wait for the call's end, as before.
struct CopyGap {
    u64 task;
    u64 since;
    bool killed_before;
    bool killed(Kd kd) const { return !killed_before && ending(kd, task); }
};

// Between the pages of a fork's copy: a kill of the caller ends it, and a
// ready task runs once the copy has gone on for a while.
bool copy_turn(Kd kd, u64 arg) {
    auto* g = reinterpret_cast<CopyGap*>(arg);
    if (g->killed(kd)) return false;
    proc::give_way(kd, &g->since);
    return true;
}

}  // namespace

u64 do_fork(Kd kd, u64 task, u64 frame) {
    if (!is_process(kd, task)) return errno_::neg(errno_::enosys);
    proc::reap_orphans(kd);
    // The copy runs with interrupts on however large the space is: the
    // child stays CREATED, which no CPU runs, until it is complete, and the
    // map lock keeps the caller's threads from changing its maps meanwhile.
    proc::MapHold maps(kd, task);
    u64 child = proc::create_bare(kd, sched::tget(kd, task, f::prio));
    if (child == 0) return errno_::neg(errno_::eagain);
    CopyGap gap{task, time_::tsc(), ending(kd, task)};
    bool copied = proc::copy_space(kd, task, child, {copy_turn, reinterpret_cast<u64>(&gap)}) != 0 &&
                  bus::space_copied(kd, task, child);
    if (!copied || gap.killed(kd)) {
        bool killed = gap.killed(kd);
        proc::discard(kd, child);
        return errno_::neg(killed ? errno_::eintr : errno_::enomem);
    }
    inherit_common(kd, task, child);
    fill_fork_frame(kd, child, frame);
    kstate::add(kd, layout::PROCESSES_CREATED, 1);
    kstate::add(kd, layout::REPORT_FORKS, 1);
    u64 pid = sched::pid_of(kd, child);
    sched::start(kd, child);
    return pid;
}

u64 do_clone(Kd kd, u64 task, u64 frame, u64 flags, u64 stack, u64 ptid, u64 ctid, u64 tls) {
    if (!is_process(kd, task)) return errno_::neg(errno_::enosys);
    if ((flags & CLONE_VM) == 0) return do_fork(kd, task, frame);
    // A stack below 8 has no word under it to test: refused like a missing one.
    if (stack < 8) return errno_::neg(errno_::einval);
    if (!(in_window(stack - 8, 8) && proc::user_ok(kd, task, stack - 8, 8))) return errno_::neg(errno_::efault);
    proc::reap_orphans(kd);
    // The thread stays CREATED, which no CPU runs, until its start.
    u64 child = proc::create_thread(kd, task, sched::tget(kd, task, f::prio));
    if (child == 0) return errno_::neg(errno_::eagain);
    // A thread without the caller's tree would run in no address space at all.
    if (proc::space_users(kd, child) == 0) {
        proc::discard(kd, child);
        return errno_::neg(errno_::enomem);
    }
    inherit_common(kd, task, child);
    sched::tset(kd, child, f::user_sp, stack);
    u64 pid = sched::pid_of(kd, child);
    if (flags & CLONE_THREAD) {
        // A member of the caller's process, not its child: it shares the
        // process's parent (getppid) and is reaped by the kernel when it ends.
        sched::tset(kd, child, f::parent_slot, sched::tget(kd, task, f::parent_slot));
        proc::group_join(kd, task, child);
    }
    if (flags & CLONE_SETTLS) sched::tset(kd, child, f::fs_base, tls);
    if ((flags & CLONE_PARENT_SETTID) && in_window(ptid, 4) && proc::user_writable(kd, task, ptid, 4))
        put32(kd, task, ptid, pid);
    if ((flags & CLONE_CHILD_CLEARTID) && in_window(ctid, 4) && proc::user_writable(kd, task, ctid, 4))
        sched::tset(kd, child, f::clear_tid, ctid);
    fill_fork_frame(kd, child, frame);
    kstate::set(proc::fork_frame(kd, child), slot::rsp, stack);
    kstate::add(kd, layout::PROCESSES_CREATED, 1);
    sched::start(kd, child);
    return pid;
}

// A process has ended once the last task of its thread group has.
u64 find_zombie_child(Kd kd, u64 task, u64 pid) {
    u64 h = sched::slot_high_water(kd);
    for (u64 s = 0; s < h && s < sched::SLOTS; ++s)
        if (sched::tget(kd, s, f::state) == sched::ZOMBIE && matches(kd, s, task, pid) &&
            proc::group_gone(kd, s))
            return s;
    return sched::NONE;
}

u64 find_child(Kd kd, u64 task, u64 pid) {
    u64 h = sched::slot_high_water(kd);
    for (u64 s = 0; s < h && s < sched::SLOTS; ++s)
        if (sched::tget(kd, s, f::state) != sched::FREE && matches(kd, s, task, pid)) return s;
    return sched::NONE;
}

// A stopped child whose stop wait4 has not reported yet.
u64 find_stopped_child(Kd kd, u64 task, u64 pid) {
    u64 h = sched::slot_high_water(kd);
    for (u64 s = 0; s < h && s < sched::SLOTS; ++s)
        if (signal_::stop_waiting(kd, s) && matches(kd, s, task, pid)) return s;
    return sched::NONE;
}

// A continued child whose continuation wait4 has not reported yet.
u64 find_continued_child(Kd kd, u64 task, u64 pid) {
    u64 h = sched::slot_high_water(kd);
    for (u64 s = 0; s < h && s < sched::SLOTS; ++s)
        if (signal_::cont_waiting(kd, s) && matches(kd, s, task, pid)) return s;
    return sched::NONE;
}

u64 do_wait4(Kd kd, u64 task, u64 pid, u64 status, u64 options) {
    const u64 FAULT = errno_::neg(errno_::efault), CHILD = errno_::neg(errno_::echild);
    // The status is stored, so the range must be writable, not merely present.
    if (status != 0 && !(in_window(status, 4) && proc::user_writable(kd, task, status, 4))) return FAULT;
    if (pid == ANY) pid = 0;
    // Ended processes that belong to nobody are the kernel's to reap.
    proc::reap_orphans(kd);
    bool first = kstate::mode_on(kd, mode::waitfirst);
    u64 only = sched::NONE;
    if (first) {
        only = find_child(kd, task, pid);
        if (only == sched::NONE) return CHILD;
        pid = sched::tget(kd, only, f::pid);
    }
    for (u64 round = 0; round < WAIT_ROUNDS; ++round) {
        // The task lock is held from the search until the CPU is given up: a
        // child ends under the same lock, so it either is found here or finds
        // the waiter waiting and wakes it.
        u64 flags = sched::irq_save();
        atomic::lock_take(atomic::LOCK_TASKS, cpu::here(kd));
        sched::tset(kd, task, f::awaited_pid, pid);
        bool wait = (options & WNOHANG) == 0;
        if (wait) sched::tset(kd, task, f::state, sched::WAITING);
        u64 z = find_zombie_child(kd, task, pid);
        if (z == sched::NONE && find_child(kd, task, pid) == sched::NONE) {
            sched::tset(kd, task, f::state, sched::RUNNING);
            atomic::lock_give(atomic::LOCK_TASKS);
            sched::irq_restore(flags);
            return CHILD;
        }
        if (z != sched::NONE) {
            sched::tset(kd, task, f::state, sched::RUNNING);
            u64 code = sched::tget(kd, z, f::exit), id = sched::tget(kd, z, f::pid);
            u64 sig = signal_::term_signal(kd, z);
            atomic::lock_give(atomic::LOCK_TASKS);
            sched::irq_restore(flags);
            // Tested again right before the reap: a status that cannot be
            // stored must not cost the parent its child's exit code.
            if (status != 0 && !proc::user_writable(kd, task, status, 4)) return FAULT;
            // Reported by whoever reaps it, once: another reaper holding the
            // slot for a moment sends this one round again.
            if (proc::reap(kd, z, id) == 0) {
                sched::yield_now(kd);
                continue;
            }
            // Ended by a signal: its number in the low seven bits, as WIFSIGNALED reads it.
            u64 word = sig != 0 ? sig & 0x7F : (code & 0xFF) << 8;
            if (status != 0 && !put32(kd, task, status, word)) return FAULT;
            return id;
        }
        u64 st = (options & WUNTRACED) ? find_stopped_child(kd, task, pid) : sched::NONE;
        if (st != sched::NONE) {
            sched::tset(kd, task, f::state, sched::RUNNING);
            u64 sig = signal_::take_stop(kd, st), id = sched::tget(kd, st, f::pid);
            atomic::lock_give(atomic::LOCK_TASKS);
            sched::irq_restore(flags);
            if (status != 0 && !put32(kd, task, status, (sig & 0xFF) << 8 | 0x7F)) return FAULT;
            return id;
        }
        u64 ct = (options & WCONTINUED) ? find_continued_child(kd, task, pid) : sched::NONE;
        if (ct != sched::NONE) {
            sched::tset(kd, task, f::state, sched::RUNNING);
            signal_::take_cont(kd, ct);
            u64 id = sched::tget(kd, ct, f::pid);
            atomic::lock_give(atomic::LOCK_TASKS);
            sched::irq_restore(flags);
            if (status != 0 && !put32(kd, task, status, CONTINUED_STATUS)) return FAULT;
            return id;
        }
        // Only after the children were looked at, as a child's end that
        // brought its SIGCHLD is reported rather than interrupted; a fatal
        // signal ends the waiter on its way out of the call.
        if (wait && signal_::interrupted(kd, task)) {
            sched::tset(kd, task, f::state, sched::RUNNING);
            atomic::lock_give(atomic::LOCK_TASKS);
            sched::irq_restore(flags);
            return errno_::neg(errno_::eintr);
        }
        if (!wait) {
            atomic::lock_give(atomic::LOCK_TASKS);
            sched::irq_restore(flags);
            return 0;
        }
        sched::schedule_locked(kd);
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

// The permission test of kill and the simple kill, for one named process.
// Groups and broadcasts are left to the signal code, which checks every
// task they reach; a pid that names nothing, or a task the caller's
// container does not see, is left to the call, which then reports that no
// such process exists rather than revealing it through a refusal.
bool kill_allowed(Kd kd, u64 task, u64 pid) {
    if (perm::is_root(kd, task)) return true;
    if (pid == 0 || pid >= (1ull << 63)) return true;
    u64 s = sched::find_pid(kd, pid);
    if (s >= sched::SLOTS || !ctr::may_signal(kd, task, s)) return true;
    return perm::may_signal(kd, task, s);
}

// ---- Working directory ------------------------------------------------------

u64 fetch_path(Kd kd, u64 task, u64 upath, u64 kbuf, u64 max) {
    u64 n = fetch_name(kd, task, upath, kbuf, max);
    if (n >= (1ull << 63)) return n;
    return uio::resolve(kd, task, kbuf, n);
}

u64 user_path(Kd kd, u64 task, u64 upath, u64* err) {
    u64 buf = nameb(kd), n = fetch_path(kd, task, upath, buf, PATH_LIMIT);
    if (n >= (1ull << 63)) {
        *err = n;
        return 0;
    }
    return buf;
}

u64 do_getcwd(Kd kd, u64 task, u64 ubuf, u64 size) {
    u64 n = uio::cwd_len(kd, task);
    if (size < n + 1) return errno_::neg(errno_::erange);
    if (!in_window(ubuf, n + 1) || !proc::user_writable(kd, task, ubuf, n + 1)) return errno_::neg(errno_::efault);
    for (u64 i = 0; i < n; ++i)
        if (!poke(kd, task, ubuf + i, uio::cwd_at(kd, task, i))) return errno_::neg(errno_::efault);
    if (!poke(kd, task, ubuf + n, 0)) return errno_::neg(errno_::efault);
    return n + 1;
}

// ---- Process and CPU status -------------------------------------------------

u64 do_pstat(Kd kd, u64 task, u64 slot, u64 field) {
    if (slot >= sched::SLOTS) return errno_::neg(errno_::einval);
    if (slot >= sched::slot_high_water(kd) || !ctr::visible(kd, task, slot)) return 0;
    bool free = sched::tget(kd, slot, f::state) == sched::FREE;
    if (field == 8) return free ? 0 : sched::cpu_of(kd, slot);
    if (field == 9) return free ? 0 : proc::space_pages(kd, slot);
    return uio::pstat(kd, slot, field);
}

u64 do_cpustat(Kd kd, u64 c, u64 sel) {
    if (sel == 0) return cpu::count(kd);
    if (sel == 1) return cpu::online_count(kd);
    if (c >= cpu::MAX || c >= cpu::count(kd)) return errno_::neg(errno_::einval);
    switch (sel) {
    case 2: return cpu::online(kd, c) ? 1 : 0;
    case 3: return cpu::apic_id(kd, c);
    case 4: return cpu::get(kd, c, cpu::TICKS);
    case 5: return cpu::get(kd, c, cpu::IDLE_TICKS);
    case 6: return cpu::get(kd, c, cpu::SWITCHES);
    case 7: return cpu::get(kd, c, cpu::BUSY_SWITCHES);
    case 8: {
        u64 s = cpu::get(kd, c, cpu::CURRENT);
        return s < sched::SLOTS ? sched::pid_of(kd, s) : 0;
    }
    default: return errno_::neg(errno_::einval);
    }
}

// ---- prctl, arch_prctl, getrandom ---------------------------------------------

u64 do_prctl(Kd, u64, u64 option, u64) {
    constexpr u64 GET_DUMPABLE = 3, SET_DUMPABLE = 4, SET_NAME = 15;
    switch (option) {
    case GET_DUMPABLE: case SET_DUMPABLE: case SET_NAME: return 0;
    default: return errno_::neg(errno_::einval);
    }
}

u64 do_arch_prctl(Kd kd, u64 task, u64 code, u64 addr) {
    constexpr u64 SET_FS = 0x1002, GET_FS = 0x1003;
    if (code == SET_FS) {
        if ((addr >> 47) != 0) return errno_::neg(errno_::einval);
        sched::tset(kd, task, f::fs_base, addr);
        sched::fsbase_apply(kd, task);
        return 0;
    }
    if (code == GET_FS) {
        if (!in_window(addr, 8) || !proc::user_writable(kd, task, addr, 8) ||
            !put64(kd, task, addr, sched::tget(kd, task, f::fs_base)))
            return errno_::neg(errno_::efault);
        return 0;
    }
    return errno_::neg(errno_::einval);
}

// Staged in the task's own page, so two CPUs never share the buffer.
u64 do_getrandom(Kd kd, u64 task, u64 buf, u64 len) {
    if (len > PAGE) len = PAGE;
    if (len == 0) return 0;
    if (!in_window(buf, len) || !proc::user_writable(kd, task, buf, len)) return errno_::neg(errno_::efault);
    u64 stage = bounce(kd, task);
    rand_::bytes(kd, stage, len);
    return copy_out(kd, task, buf, stage, len) ? len : errno_::neg(errno_::efault);
}

}  // namespace sys
