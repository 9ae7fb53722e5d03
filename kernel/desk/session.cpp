/*
 * Keeps the screen-lock and session record at SCREEN_LOCK in kd and serves it through call, a
 * switch over numbered operations. Reading the state is open to any task. Locking and logout need
 * the seat owner, unlocking needs the registered locker pid, taking the locker role needs the
 * program the desktop started as locker or host root, and setting the session uid needs host root.
 * Refusals return all ones, and unknown operations return negative EINVAL.
 */
#include "kernel/desk/session.hpp"

#include "kernel/drv/hid/kbd.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/time/time.hpp"

namespace session {

// Field numbers must match kbd::lockf, and the record must fit between SCREEN_LOCK and the end of
// SERCON_WORDS.
static_assert(f::locked == kbd::lockf::locked && f::locker_pid == kbd::lockf::locker_pid);
static_assert(f::last_activity == kbd::lockf::last_activity && f::events == kbd::lockf::events);
static_assert(f::locks == kbd::lockf::locks && f::WORDS * 8 <= layout::SERCON_WORDS - layout::SCREEN_LOCK);

namespace {

u64 rec(Kd kd) { return kd + layout::SCREEN_LOCK; }

// Word 0 of the desktop's own words.
constexpr u64 W_STARTED_LOCKER = 0x00;

constexpr u64 DENIED = ~0ull;  // -1
constexpr u64 INVAL = errno_::neg(errno_::einval);

}  // namespace

u64 get(Kd kd, u64 field) { return kstate::get(rec(kd), field); }
void set(Kd kd, u64 field, u64 v) { kstate::set(rec(kd), field, v); }
u64 add(Kd kd, u64 field, u64 delta) { return kstate::add(rec(kd), field, delta); }

u64 started_locker(Kd kd) { return kstate::get(kd + layout::DESK_WORDS, W_STARTED_LOCKER); }
void set_started_locker(Kd kd, u64 pid) { kstate::set(kd + layout::DESK_WORDS, W_STARTED_LOCKER, pid); }

bool alive(Kd kd, u64 pid) {
    // Pid 0 is never alive, and free or zombie slots count as dead.
    if (pid == 0) return false;
    u64 s = sched::find_pid(kd, pid);
    if (s >= sched::SLOTS) return false;
    u64 st = sched::tget(kd, s, sched::f::state);
    return st != sched::FREE && st != sched::ZOMBIE;
}

bool seat_owner(Kd kd, u64 task) {
    if (task >= sched::SLOTS) return false;
    if (perm::host_root(kd, task)) return true;
    // Besides host root, only a task outside any container whose effective uid equals a nonzero
    // session uid owns the seat. With no session uid set, only root does.
    u64 uid = get(kd, f::session_uid);
    return uid != 0 && ctr::ctr_of(kd, task) == 0 && perm::euid(kd, task) == uid;
}

u64 call(Kd kd, u64 task, u64 op, u64 v) {
    u64 me = sched::pid_of(kd, task);
    u64 now = time_::mono_ns(kd);
    switch (op) {
    case 0: return get(kd, f::locked);
    case 1:
        // A lock shuts the seat owner out until the lock screen lets them in.
        if (!seat_owner(kd, task)) return DENIED;
        // Locking while already locked is not counted again.
        if (get(kd, f::locked) == 0) {
            set(kd, f::locked, 1);
            add(kd, f::locks, 1);
        }
        return 0;
    case 2: {
        u64 locker = get(kd, f::locker_pid);
        // Only the registered locker may unlock. Unlocking clears the role and restarts the idle
        // clock.
        if (locker == 0 || locker != me) return DENIED;
        set(kd, f::locked, 0);
        set(kd, f::locker_pid, 0);
        set(kd, f::locker_slot, 0);
        add(kd, f::unlocks, 1);
        set(kd, f::last_activity, now);
        return 0;
    }
    case 3: {
        // Gives idle milliseconds, and the first query starts the clock: 2,500,000,000 ns since
        // the last activity gives 2500.
        if (get(kd, f::last_activity) == 0) set(kd, f::last_activity, now);
        u64 last = get(kd, f::last_activity);
        return now < last ? 0 : (now - last) / 1000000;
    }
    case 4: {
        // Whoever holds the role sees every key while the screen is locked:
        // only the program the lock watcher started, or root, may take it.
        if (me == 0 || (me != started_locker(kd) && !perm::host_root(kd, task))) return DENIED;
        u64 locker = get(kd, f::locker_pid);
        // The role can be taken from a holder that is no longer alive. The holder taking it again
        // only updates the slot.
        if (locker != 0 && locker != me && alive(kd, locker)) return DENIED;
        set(kd, f::locker_pid, me);
        set(kd, f::locker_slot, task);
        return 0;
    }
    case 5: return add(kd, f::events, 1);
    case 6:
        // Selects a statistic; any selector above 3 returns the locker pid.
        switch (v) {
        case 0: return get(kd, f::locks);
        case 1: return get(kd, f::unlocks);
        case 2: return get(kd, f::events);
        case 3: return get(kd, f::locker_starts);
        default: return get(kd, f::locker_pid);
        }
    case 7:
        // Setting the session uid also restarts the idle clock.
        if (!perm::host_root(kd, task)) return DENIED;
        set(kd, f::session_uid, v);
        set(kd, f::last_activity, now);
        return 0;
    case 8: return get(kd, f::session_uid);
    case 9: {
        // A logout kills the session's tasks: only the seat owner asks, and
        // never from inside a container.
        if (!seat_owner(kd, task)) return DENIED;
        set(kd, f::logout_request, 1);
        return 0;
    }
    case 10: return get(kd, f::logouts);
    default: return INVAL;
    }
}

}  // namespace session
