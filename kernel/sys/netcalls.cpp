// The kernel's own network calls: the network-view calls (1310 to 1313)
// and the interface status (1300). The other numbers of the family answer
// ENOSYS until their subsystems exist.
#include "kernel/lib/errno.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

constexpr u64 err(u64 e) { return errno_::neg(e); }
constexpr u64 CLEAR_FIRST = 0x100;

bool is_root(Kd kd, u64 task) { return sched::tget(kd, task, sched::f::euid) == 0; }

// The target of a view call: pid 0 is the caller; the boot task (slot 0)
// and free slots are no target.
u64 target_of(Kd kd, u64 task, u64 pid) {
    u64 t = pid == 0 ? task : sched::find_pid(kd, pid);
    if (t == 0 || t >= sched::SLOTS || sched::tget(kd, t, sched::f::state) == 0) return sched::SLOTS;
    return t;
}

u64 do_netvget(Kd kd, u64 task, u64 pid, u64 sel) {
    switch (sel) {
        case 8: return netview::dropped(kd);
        case 9: return netview::opened(kd);
        case 10: return netview::denials(kd);
        case 11: return netview::replies(kd);
        case 13: return netview::fallback(kd);
        case 14: return netview::fallback_view(kd);
        case 15: return netview::link_state(kd);
        default: break;
    }
    u64 t = target_of(kd, task, pid);
    if (t >= sched::SLOTS) return err(errno_::esrch);
    if (sel == 0) return netview::view_of(kd, t);
    if (sel == 1) return netview::allow_count(kd, t);
    if (sel >= 2 && sel <= 7) return netview::allow_at(kd, t, sel - 2);
    if (sel == 12) return sched::pid_of(kd, t);
    return err(errno_::einval);
}

u64 do_netvset(Kd kd, u64 task, u64 pid, u64 word) {
    u64 t = target_of(kd, task, pid);
    if (t >= sched::SLOTS) return err(errno_::esrch);
    u64 view = word & 0xFF;
    if (!netview::may_set(kd, task, t, view)) return err(errno_::eperm);
    if ((word & CLEAR_FIRST) != 0) netview::allow_clear(kd, t);
    netview::set_view(kd, t, view);
    return 0;
}

// Only root widens a list: for anyone else a new entry must already be
// covered by one on the list, unless the list has no effect yet (full
// view), where any later allow-list view is narrower than what the task has.
u64 do_netvallow(Kd kd, u64 task, u64 pid, u64 addr, u64 word) {
    u64 t = target_of(kd, task, pid);
    if (t >= sched::SLOTS) return err(errno_::esrch);
    u64 view = netview::view_of(kd, t);
    if (!netview::may_set(kd, task, t, view)) return err(errno_::eperm);
    if (addr == 0 && word == 0) {
        netview::allow_clear(kd, t);
        return 0;
    }
    u64 port = word >> 16 & 0xFFFF, prefix = word & 0xFF;
    if (prefix > 32) return err(errno_::enospc);
    if (!is_root(kd, task) && view == netview::ALLOW && !netview::allow_covered(kd, t, addr, port, prefix))
        return err(errno_::eperm);
    return netview::allow_add(kd, t, addr & 0xFFFFFFFF, port, prefix) ? 0 : err(errno_::enospc);
}

u64 do_netvfb(Kd kd, u64 task, u64 mode) {
    if (!is_root(kd, task)) return err(errno_::eperm);
    if (mode > 2) return err(errno_::einval);
    netview::fallback_set(kd, mode);
    return 0;
}

}  // namespace

u64 net_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2) {
    switch (nr) {
        case 1310: return do_netvget(kd, task, a0, a1);
        case 1311: return do_netvset(kd, task, a0, a1);
        case 1312: return do_netvallow(kd, task, a0, a1, a2);
        case 1313: return do_netvfb(kd, task, a0);
        default: return err(errno_::enosys);
    }
}

}  // namespace sys
