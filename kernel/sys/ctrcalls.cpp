// The container calls: 1330 reads a field or counter, 1331 changes one
// field, 1332 creates, 1333 enters. Only a container administrator (root
// in no container) changes, creates or enters; a member reads only its own
// container.
#include "kernel/ipc/perm.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

// ROOM values bound the fetched path and name. VIEWS and STATES are the highest accepted values,
// and a CPU share may be at most 100.
constexpr u64 ROOT_ROOM = 96, NAME_ROOM = 32, VIEWS = 3, STATES = 3, SHARE_MAX = 100;

u64 e(u64 n) { return errno_::neg(n); }
// The top bit marks a negated errno carried in a u64.
bool failed(u64 v) { return v >= (1ull << 63); }

u64 ctrget(Kd kd, u64 task, u64 sel, u64 c, u64 i) {
    // These selectors answer without any container check; selector 18 reports ctr::MAX + 1.
    switch (sel) {
    case 0: return ctr::ctr_of(kd, task);
    case 10: return ctr::count(kd);
    case 11: return ctr::created(kd);
    case 12: return ctr::destroyed(kd);
    case 13: return ctr::escapes(kd);
    case 18: return ctr::MAX + 1;
    default: break;
    }
    u64 own = ctr::ctr_of(kd, task);
    // c = 0 means the caller's own container. A caller in no container that passes 0 gets EINVAL,
    // and a member asking about another container gets EPERM.
    if (c == 0) c = own;
    if (c == 0 || c > ctr::MAX) return e(errno_::einval);
    if (own != 0 && own != c) return e(errno_::eperm);
    switch (sel) {
    case 1: return ctr::state_of(kd, c);
    case 2: return ctr::mem_limit(kd, c);
    case 3: return ctr::mem_used(kd, c);
    case 4: return ctr::mem_peak(kd, c);
    case 5: return ctr::mem_denials(kd, c);
    case 6: return ctr::cpu_share(kd, c);
    case 7: return ctr::cpu_ticks(kd, c);
    case 8: return ctr::procs_of(kd, c);
    case 9: return ctr::procs_limit(kd, c);
    case 14: return ctr::root_len(kd, c);
    case 15: return ctr::name_at(kd, c, i);
    case 16: return ctr::root_at(kd, c, i);
    case 17: return ctr::netview_of(kd, c);
    default: return e(errno_::einval);
    }
}

u64 set_root(Kd kd, u64 task, u64 c, u64 upath) {
    u64 buf = nameb(kd);
    u64 n = fetch_name(kd, task, upath, buf, ROOT_ROOM);
    if (failed(n)) return n;
    // "/srv/a/../../etc" begins with "/srv/a/": compare the folded path,
    // keeping a trailing '/' (it names the same directory).
    u8* p = reinterpret_cast<u8*>(buf);
    // Only an absolute path is folded. fold returns the new length m, and a trailing '/' of the
    // input is written back at m with a terminator after it.
    if (n != 0 && p[0] == '/') {
        bool slash = p[n - 1] == '/';
        u64 m = ctr::fold(buf, n);
        if (slash && m > 1) {
            p[m] = '/';
            p[m + 1] = 0;
        }
    }
    // A refused reroot is counted as an escape before EPERM is returned.
    if (!ctr::may_reroot(kd, c, buf)) {
        ctr::note_escape(kd);
        return e(errno_::eperm);
    }
    return ctr::root_set(kd, c, buf) ? 0 : e(errno_::einval);
}

u64 ctrset(Kd kd, u64 task, u64 c, u64 op, u64 v) {
    // Checks run in this order: root, then range, then existence, so an unknown number gives
    // EINVAL or ESRCH only to the host's root.
    if (!perm::host_root(kd, task)) return e(errno_::eperm);
    if (c == 0 || c > ctr::MAX) return e(errno_::einval);
    if (!ctr::exists(kd, c)) return e(errno_::esrch);
    switch (op) {
    case 0:
        if (!ctr::may_limit(kd, c, v)) {
            ctr::note_escape(kd);
            return e(errno_::eperm);
        }
        ctr::mem_limit_set(kd, c, v);
        return 0;
    // A share above 100, or one that cpu_share_set refuses, gives EINVAL.
    case 1: return v <= SHARE_MAX && ctr::cpu_share_set(kd, c, v) ? 0 : e(errno_::einval);
    case 2: ctr::procs_limit_set(kd, c, v); return 0;
    case 3:
        if (v > VIEWS) return e(errno_::einval);
        ctr::netview_set(kd, c, v);
        return 0;
    case 4:
        if (v > STATES) return e(errno_::einval);
        // Setting FREE releases the slot only when the container has no processes; otherwise the
        // call answers EBUSY.
        if (v != ctr::FREE) {
            ctr::set_state(kd, c, v);
            return 0;
        }
        if (ctr::procs_of(kd, c) != 0) return e(errno_::ebusy);
        ctr::free_slot(kd, c);
        return 0;
    case 5: return set_root(kd, task, c, v);
    default: return e(errno_::einval);
    }
}

u64 ctrnew(Kd kd, u64 task, u64 uname) {
    if (!perm::host_root(kd, task)) return e(errno_::eperm);
    u64 c = ctr::alloc(kd);
    // alloc returns 0 when no slot is free.
    if (c == 0) return e(errno_::enospc);
    // A name that cannot be fetched leaves the container nameless.
    u64 buf = nameb(kd);
    if (uname != 0 && !failed(fetch_name(kd, task, uname, buf, NAME_ROOM))) ctr::name_set(kd, c, buf);
    return c;
}

u64 ctrenter(Kd kd, u64 task, u64 c) {
    if (!perm::host_root(kd, task)) return e(errno_::eperm);
    if (c == 0 || c > ctr::MAX) return e(errno_::einval);
    if (!ctr::alive(kd, c)) return e(errno_::esrch);
    // A container is entered only when it is alive, has a root path, and is under its process
    // limit, where a limit of 0 means none.
    if (ctr::root_len(kd, c) == 0) return e(errno_::einval);
    u64 lim = ctr::procs_limit(kd, c);
    if (lim != 0 && ctr::procs_of(kd, c) >= lim) return e(errno_::eagain);
    // The task's container is set first, then the state becomes ENTERED. A nonzero network view is
    // then applied, and the task's uio state is reset last.
    ctr::set_ctr(kd, task, c);
    ctr::set_state(kd, c, ctr::ENTERED);
    if (u64 v = ctr::netview_of(kd, c)) netview::set_view(kd, task, v);
    uio::reset(kd, task);
    return 0;
}

}  // namespace

// Unknown call numbers answer ENOSYS.
u64 ctr_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2) {
    switch (nr) {
    case 1330: return ctrget(kd, task, a0, a1, a2);
    case 1331: return ctrset(kd, task, a0, a1, a2);
    case 1332: return ctrnew(kd, task, a0);
    case 1333: return ctrenter(kd, task, a0);
    default: return e(errno_::enosys);
    }
}

}  // namespace sys
