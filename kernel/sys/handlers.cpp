// The handlers of the number table that are not written yet: each answers
// -NOSYS until its subsystem fills it in.
#include "kernel/desk/session.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/ipc/cap.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

// Descriptors (read, write, close, lseek, pipe, dup, dup2, the positioned
// and vectored calls and the transfers by open-file kind are in io.cpp, the
// path calls in pathcalls.cpp, fcntl and record locks in lockcalls.cpp, poll in poll.cpp).

// Paths.

// Processes (spawn, fork, clone, wait4 and getppid are in proccalls.cpp).


// Time, identity, information (the clocks, nanosleep and uname are in
// timecalls.cpp).
u64 do_siginfo(Kd kd, u64 task, u64 selector, u64 pid) {
    const u64 inval = errno_::neg(errno_::einval);
    switch (selector) {
    case 0: return sched::tget(kd, task, sched::f::sig_pending);
    case 1: return sched::tget(kd, task, sched::f::sig_blocked);
    case 2: return sched::tget(kd, task, sched::f::sig_last);
    case 3: return signal_::taken(kd);
    case 4: return signal_::posted(kd);
    case 5: return signal_::handled(kd);
    case 6: return signal_::defaults_run(kd);
    case 7: return signal_::stops(kd);
    case 8: return sched::tget(kd, task, sched::f::sig_count);
    case 9: return signal_::stopped_count(kd);
    case 10: return tty::global(kd, tty::G_SIGNALS);
    default: break;
    }
    if (selector < SIGINFO_BY_PID) return inval;
    // Another container's processes do not exist for the caller.
    u64 s = sched::find_pid(kd, pid);
    if (s >= sched::SLOTS || !ctr::visible(kd, task, s)) return errno_::neg(errno_::esrch);
    switch (selector) {
    case 20: return sched::tget(kd, s, sched::f::state);
    case 21: return sched::tget(kd, s, sched::f::ticks);
    case 22: return sched::tget(kd, s, sched::f::sig_pending);
    default: return inval;
    }
}

// Permissions and credentials (fields are task_record offsets; getid is in
// proccalls.cpp; reboot and the status calls in usercalls.cpp).

// The kernel's own calls.
u64 tty_of(Kd kd, u64 task) {
    u64 t = sched::tget(kd, task, sched::f::ctty);
    return t == 0 ? 0 : t - 1;
}
u64 do_hotkey(Kd kd, u64 selector) {
    switch (selector) {
    case 0: return kbd::hotkey_seq(kd);
    case 1: return kbd::hotkey_key(kd);
    case 2: return kbd::hotkey_ns(kd);
    case 3: return kbd::super_down(kd) != 0 ? 1 : 0;
    default: return errno_::neg(errno_::einval);
    }
}
u64 kbd_call(Kd kd, u64 task, u64 op, u64 arg) {
    const u64 inval = errno_::neg(errno_::einval);
    switch (op) {
    case 0: return kbd::layout(kd);
    case 1:
        // The layout is the console's, shared by every process on the host.
        if (!perm::host_root(kd, task)) return errno_::neg(errno_::eperm);
        return kbd::set_layout(kd, arg) != 0 ? 0 : inval;
    case 2: return kbd::LAYOUTS;
    case 3: return kbd::switches(kd);
    default: return inval;
    }
}
u64 do_sperre(Kd kd, u64 task, u64 op, u64 v) { return session::call(kd, task, op, v); }

// ---- Capability calls (2000-2099, routing 2100 and up) ----------------------

namespace {

constexpr u64 CAP_IO_LIMIT = 4096;
constexpr u64 NO_OPEN_FILE = 64;
constexpr u64 NO_FD = 16;

u64 cap_err(i64 n) { return static_cast<u64>(cap::err(n)); }
u64 small(i64 v) { return static_cast<u64>(v); }
bool is_errno(u64 r) { return r >= errno_::neg(4095); }

// 2001 and 2002: through a file capability, at most 4096 bytes.
u64 cap_io(Kd kd, u64 task, bool write, u64 kind, u64 rights, u64 object, u64 buf, u64 n) {
    if (kind != cap::KIND_CONSOLE) return cap_err(cap::E_KIND);
    if (n > CAP_IO_LIMIT) n = CAP_IO_LIMIT;
    if (!proc::user_ok(kd, task, buf, n)) return cap_err(cap::E_ARG);
    if (object >= NO_OPEN_FILE) return cap_err(cap::E_FAILED);
    if (!cap::rights_contains(rights, write ? cap::R_WRITE : cap::R_READ)) return cap_err(cap::E_RIGHT);
    u64 r = write ? write_of(kd, task, object, buf, n) : read_of(kd, task, object, buf, n);
    return is_errno(r) ? cap_err(cap::E_FAILED) : r;
}

}  // namespace

Reach reach_process(Kd kd, u64 caller, u64 target) {
    // A container member reaches nothing outside its container: for it
    // such a process does not exist.
    if (!ctr::visible(kd, caller, target)) return Reach::none;
    if (target >= sched::SLOTS || caller >= sched::SLOTS) return Reach::none;
    u64 st = sched::tget(kd, target, sched::f::state);
    if (sched::kind_of(kd, target) != sched::KIND_PROCESS || st == sched::FREE || st == sched::ZOMBIE)
        return Reach::none;
    if (perm::is_root(kd, caller)) return Reach::ok;
    u64 tu = sched::tget(kd, target, sched::f::uid), tg = sched::tget(kd, target, sched::f::gid);
    // A set-id program runs with ids its real user does not have: that
    // user must not fill its tables or hand it descriptors.
    bool set_id = sched::tget(kd, target, sched::f::euid) != tu || sched::tget(kd, target, sched::f::suid) != tu ||
                  sched::tget(kd, target, sched::f::egid) != tg || sched::tget(kd, target, sched::f::sgid) != tg;
    if (set_id) return Reach::denied;
    // The target is the caller's own: its uid, in the caller's container.
    perm::Owner theirs = perm::owner(kd, target);
    return perm::same_owner(perm::owner(kd, caller), theirs) || perm::same_owner(perm::eowner(kd, caller), theirs)
               ? Reach::ok
               : Reach::denied;
}

u64 grant_console(Kd kd, u64 slot, u64 rights) { return cap::insert(kd, slot, cap::KIND_CONSOLE, rights, 1); }

u64 native(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4) {
    if (nr >= 2200) return handle_call(kd, task, nr, a0, a1, a2, a3, a4);
    if (nr >= 2100) return gfx::sys_wm(kd, task, nr, a0, a1, a2, a3, a4);
    if (nr >= 2008 || nr < 2000) return cap_err(cap::E_ARG);
    if (nr == 2000) return 1;
    if (nr == 2007) return cap::used(kd, task);
    if (nr == 2003) {
        if (!cap::close(kd, task, a0)) return cap_err(cap::E_BAD);
        vm_caps_changed(kd);  // a VM goes with its last capability
        return 0;
    }
    u64 i = cap::find(kd, task, a0);
    if (i == cap::NONE) return cap_err(cap::E_BAD);
    u64 kind = cap::kind_at(kd, task, i), rights = cap::rights_at(kd, task, i);
    u64 object = cap::object_at(kd, task, i);
    switch (nr) {
    case 2005: {
        if (!cap::rights_contains(rights, cap::R_INSPECT)) return cap_err(cap::E_RIGHT);
        if (a1 == 0) return 0;
        if (!proc::user_ok(kd, task, a1, 16)) return cap_err(cap::E_ARG);
        u64 rec[2] = {kind, rights};
        if (!copy_out(kd, task, a1, reinterpret_cast<u64>(rec), sizeof rec)) return cap_err(cap::E_ARG);
        return 0;
    }
    case 2004: {
        if (!cap::rights_contains(rights, cap::R_DUP)) return cap_err(cap::E_RIGHT);
        u64 h = cap::insert(kd, task, kind, cap::rights_restrict(rights, a1), object);
        return h != 0 ? h : cap_err(cap::E_FULL);
    }
    case 2006: {
        if (!cap::rights_contains(rights, cap::R_PASS)) return cap_err(cap::E_RIGHT);
        u64 t = sched::find_pid(kd, a2);
        // Only into the caller's own processes: a grant fills the target's
        // table, so a stranger's (or a kernel task's) must stay out of reach.
        Reach may = reach_process(kd, task, t);
        if (may == Reach::none) return cap_err(cap::E_PROCESS);
        if (may == Reach::denied) return cap_err(cap::E_RIGHT);
        u64 h = cap::insert(kd, t, kind, cap::rights_restrict(rights, a1), object);
        if (h == 0) return cap_err(cap::E_FULL);
        // Only a grant that arrived takes the capability away from the caller.
        cap::close(kd, task, a0);
        return h;
    }
    case 2001: return cap_io(kd, task, false, kind, rights, object, a1, a2);
    case 2002: return cap_io(kd, task, true, kind, rights, object, a1, a2);
    default: return cap_err(cap::E_ARG);
    }
}

// ---- Handle calls (2200-2211) -------------------------------------------------

u64 objinfo(Kd kd, u64 task, u64 sel, u64 arg) {
    switch (sel) {
    case 0: return handle::objects_used(kd);
    case 1: return handle::obj_refs(kd, arg);
    case 2: return handle::obj_flight(kd, arg);
    case 3: return handle::obj_live(kd, arg) ? 1 : 0;
    case 4: return handle::req_live(kd);
    case 5: return handle::obj_gen(kd, arg);
    case 6: return file::open_used(kd, arg) ? 1 : 0;
    case 7: return file::open_refs(kd, arg);
    case 8: return of_of(kd, task, arg);
    case 9: return handle::inflight_on(kd, handle::KIND_FILE, arg);
    default: return small(handle::E_NOOP);
    }
}

u64 handle_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64) {
    switch (nr) {
    case 2200: return 1;
    case 2201: return file::fd_handle(kd, task, a0);
    case 2202:
        if (file::fd_handle(kd, task, a0) == 0) return small(handle::E_BAD);
        return file::fd_rights(kd, task, a0);
    case 2203:
        // A process may not take the whole shared request table for itself.
        if (handle::req_count(kd, task) >= handle::PINS_PER_TASK) return small(handle::E_FULL);
        return small(handle::req_begin(kd, task, a0, a1 & handle::RIGHTS_MASK));
    case 2204: {
        // The owner test and the use are one step, so a pin ended and begun
        // again in between cannot be reached through the old check.
        handle::Excl x(kd);
        if (handle::req_owner(kd, a0) != task) return small(handle::E_BAD);
        return small(handle::req_object(kd, a0));
    }
    case 2205: return handle::req_cancel(kd, task, a0) ? 0 : small(handle::E_BAD);
    case 2206: {
        u64 v = 0;
        {
            handle::Excl x(kd);
            if (handle::req_owner(kd, a0) != task) return small(handle::E_BAD);
            v = handle::req_end(kd, a0);
        }
        if (v == 0) return 0;
        file::open_settle(kd, v - 1);
        return 1;
    }
    case 2207: {
        handle::Excl x(kd);
        if (handle::req_owner(kd, a0) != task) return small(handle::E_BAD);
        return handle::req_state(kd, a0);
    }
    case 2208: {
        if (of_of(kd, task, a0) >= NO_OPEN_FILE) return small(handle::E_BAD);
        u64 nfd = file::fd_alloc(kd, task, 0);
        if (nfd >= NO_FD) return small(handle::E_FULL);
        u64 r = file::fd_pass(kd, task, task, a0, a1, nfd);
        return r < NO_FD ? r : small(handle::E_RIGHT);
    }
    case 2209: {
        u64 t = sched::find_pid(kd, a0);
        // A descriptor goes only to the caller's own processes; a kernel
        // task would hold it (and its open file) for good.
        Reach may = reach_process(kd, task, t);
        if (may == Reach::none) return small(handle::E_TARGET);
        if (may == Reach::denied) return small(handle::E_RIGHT);
        u64 r = file::fd_pass(kd, task, t, a1, a2, a3);
        return r < NO_FD ? r : small(handle::E_RIGHT);
    }
    case 2210: return handle::used(kd, task);
    case 2211:
        if (!kstate::mode_on(kd, mode::handle) && !kstate::mode_on(kd, mode::async))
            return small(handle::E_INFO_OFF);
        return objinfo(kd, task, a0, a1);
    default: return small(handle::E_NOOP);
    }
}

}  // namespace sys
