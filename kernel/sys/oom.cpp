// The out-of-memory victim: when a ring-3 page is refused at the frame
// reserve, the ordinary process with the most pages is ended so that the
// system as a whole keeps running. Never the first process, a desktop
// program or a kernel task.
#include "kernel/arch/cpu.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

namespace f = sched::f;
constexpr u64 SIGKILL = 9;

}  // namespace

u64 oom_pick(Kd kd) {
    u64 best = NO_VICTIM, best_pages = 0;
    u64 end = sched::slot_high_water(kd);
    if (end > sched::SLOTS) end = sched::SLOTS;
    for (u64 s = 0; s < end; ++s) {
        u64 st = sched::tget(kd, s, f::state);
        if (st == sched::FREE || st == sched::ZOMBIE) continue;
        if (sched::kind_of(kd, s) != sched::KIND_PROCESS) continue;
        if (sched::tget(kd, s, f::pid) < 2 || sched::tget(kd, s, f::oom_exempt) != 0) continue;
        u64 pages = sched::tget(kd, s, f::pages_mapped);
        if (best == NO_VICTIM || pages > best_pages) {
            best = s;
            best_pages = pages;
        }
    }
    return best;
}

u64 oom_handle(Kd kd) {
    if (kstate::mode_on(kd, mode::nooom)) return 0;
    if (mem::frames_free(kd) > kstate::get(kd, layout::MEM_USER_RESERVE)) return 0;
    u64 v = oom_pick(kd);
    if (v == NO_VICTIM) return 0;
    // Whatever was written reaches the disk before anything is killed.
    do_sync(kd, sched::current(kd));
    kstate::add(kd, layout::OOM_SYNCS, 1);
    u64 pid = sched::tget(kd, v, f::pid);
    u64 held = serial::line_at(cpu::here(kd));
    serial::puts("oom: kill ");
    serial::puts("pid=");
    serial::dec(pid);
    serial::puts("  pages=");
    serial::dec(sched::tget(kd, v, f::pages_mapped));
    serial::puts("  frei=");
    serial::dec(mem::frames_free(kd));
    serial::nl();
    serial::line_clear(held);
    kstate::add(kd, layout::OOM_KILLS, 1);
    kstate::set(kd, layout::OOM_LAST_PID, pid);
    signal_::send_task(kd, v, SIGKILL);
    return 1;
}

u64 oom_kills(Kd kd) { return kstate::get(kd, layout::OOM_KILLS); }
u64 oom_syncs(Kd kd) { return kstate::get(kd, layout::OOM_SYNCS); }
u64 oom_last_pid(Kd kd) { return kstate::get(kd, layout::OOM_LAST_PID); }

}  // namespace sys
