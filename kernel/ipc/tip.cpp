/*
 * Keeps the input-injection permit as eight words in kernel state at TIP_PERMIT, read and written
 * through gs and ss. arm names a holder pid, starts its lifetime and resets the use count. armed
 * is 1 only while the permit is armed, has fewer than EVENTS uses and is not past its expiry, and
 * may_inject also needs the caller to be the holder. init registers release_task, so a holder's
 * end drops the permit through exited.
 */
#include "kernel/ipc/tip.hpp"

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/time/time.hpp"

namespace tip {

namespace {

constexpr u64 WORDS = 8;

}  // namespace

// Offsets outside the 64-byte record, or not on an 8-byte boundary, read 0 and are never written:
// 0x38 works, but 0x40 or 0x0C does nothing.
u64 gs(Kd kd, u64 off) { return off < WORDS * 8 && off % 8 == 0 ? kstate::get(kd, layout::TIP_PERMIT + off) : 0; }
void ss(Kd kd, u64 off, u64 v) {
    if (off < WORDS * 8 && off % 8 == 0) kstate::set(kd, layout::TIP_PERMIT + off, v);
}

u64 gebaut() { return 1; }

namespace {

void release_task(Kd kd, u64 slot, u64 why) {
    if ((why & release::END) != 0) exited(kd, sched::pid_of(kd, slot));
}

}  // namespace

void init(Kd kd) {
    for (u64 i = 0; i < WORDS; ++i) ss(kd, 8 * i, 0);
    // The permit goes with its holder.
    release::add(kd, release::O_HOLDINGS, release_task);
}

void arm(Kd kd, u64 pid) {
    ss(kd, w::armed, 1);
    ss(kd, w::holder, pid);
    ss(kd, w::expiry, time_::mono_ns(kd) + LIFETIME_NS);
    ss(kd, w::used, 0);
    ss(kd, w::last, pid);
    kstate::add(kd, layout::TIP_PERMIT + w::granted, 1);
}

u64 armed(Kd kd) {
    if (gs(kd, w::armed) == 0 || gs(kd, w::used) >= EVENTS) return 0;
    return time_::mono_ns(kd) <= gs(kd, w::expiry) ? 1 : 0;
}

u64 aktiv(Kd kd) { return armed(kd); }

u64 may_inject(Kd kd, u64 pid) { return armed(kd) != 0 && pid != 0 && gs(kd, w::holder) == pid ? 1 : 0; }

void drop(Kd kd) {
    // injected, refused, granted and last are left alone, so these totals outlive each permit.
    const u64 cleared[] = {w::armed, w::holder, w::expiry, w::used};
    for (u64 off : cleared) ss(kd, off, 0);
}

void exited(Kd kd, u64 pid) {
    if (pid != 0 && gs(kd, w::armed) != 0 && gs(kd, w::holder) == pid) drop(kd);
}

void note(Kd kd) {
    kstate::add(kd, layout::TIP_PERMIT + w::used, 1);
    kstate::add(kd, layout::TIP_PERMIT + w::injected, 1);
}

void deny(Kd kd) { kstate::add(kd, layout::TIP_PERMIT + w::refused, 1); }

u64 arm_pid(Kd kd) { return gs(kd, w::holder); }
u64 eingespeist(Kd kd) { return gs(kd, w::injected); }
u64 denied(Kd kd) { return gs(kd, w::refused); }
u64 arms(Kd kd) { return gs(kd, w::granted); }
u64 last_pid(Kd kd) { return gs(kd, w::last); }

}  // namespace tip
