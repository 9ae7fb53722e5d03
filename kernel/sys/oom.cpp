// The out-of-memory victim: when a ring-3 page is refused at the frame
// reserve, a process of whoever is greedy is ended so that the system as a
// whole keeps running. A user's refusal ends one of that user's processes,
// or of a user who holds more than that one in all; root's refusal spares
// root's processes while a user holds more than root. Never the first
// process, a desktop program or a kernel task, and never the host root's for
// a user's refusal (root's reserve is still there).
#include "kernel/arch/cpu.hpp"
#include "kernel/bus/bus.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

namespace f = sched::f;
constexpr u64 SIGKILL = 9;

bool live_process(Kd kd, u64 s) {
    u64 st = sched::tget(kd, s, f::state);
    return st != sched::FREE && st != sched::ZOMBIE && sched::kind_of(kd, s) == sched::KIND_PROCESS;
}

// What ending the process would give back: its own pages, the memory
// objects it names or maps and the segments it owns or maps.
u64 held_by(Kd kd, u64 s) {
    return sched::tget(kd, s, f::pages_mapped) + unixsock::shm_pages_held(kd, s) + bus::seg_frames_held(kd, s);
}

// Pages per share key: each user's (a container counting as one) and the
// host root's processes, memory objects and segments, each counted once.
struct Holdings {
    static constexpr u64 CAP = sched::SLOTS + unixsock::SHMS + bus::SEGMENTS + 1;
    u64 key[CAP], pages[CAP], n = 0;

    void add(u64 k, u64 p) {
        for (u64 i = 0; i < n; ++i) {
            if (key[i] != k) continue;
            pages[i] += p;
            return;
        }
        if (n == CAP) return;
        key[n] = k;
        pages[n] = p;
        ++n;
    }
};

Holdings holdings(Kd kd, u64 end) {
    Holdings h;
    h.add(sched::NO_SHARE, 0);
    for (u64 s = 0; s < end; ++s)
        if (live_process(kd, s)) h.add(sched::share_key(kd, s), sched::tget(kd, s, f::pages_mapped));
    for (u64 m = 0; m < unixsock::SHMS; ++m) h.add(unixsock::shm_key(kd, m), unixsock::shm_pages(kd, m));
    for (u64 g = 0; g < bus::SEGMENTS; ++g) h.add(bus::seg_key(kd, g), bus::seg_frames(kd, g));
    return h;
}

u64 total_of(const Holdings& h, u64 key) {
    for (u64 i = 0; i < h.n; ++i)
        if (h.key[i] == key) return h.pages[i];
    return 0;
}

}  // namespace

u64 oom_pick(Kd kd, u64 refused, u64* held) {
    u64 end = sched::slot_high_water(kd);
    if (end > sched::SLOTS) end = sched::SLOTS;
    const Holdings h = holdings(kd, end);
    // Greedier than the refusing party: a user (never the host root) holding
    // more than it in all. Root's refusal with nobody greedier may end anyone.
    u64 mine = total_of(h, refused);
    bool any_greedier = false;
    for (u64 i = 0; i < h.n; ++i) any_greedier |= h.key[i] != sched::NO_SHARE && h.pages[i] > mine;
    auto eligible = [&](u64 key) {
        if (key == sched::NO_SHARE) return refused == sched::NO_SHARE && !any_greedier;
        if (key == refused) return true;
        if (refused == sched::NO_SHARE && !any_greedier) return true;
        return total_of(h, key) > mine;
    };
    u64 best = NO_VICTIM, best_pages = 0;
    for (u64 s = 0; s < end; ++s) {
        if (!live_process(kd, s)) continue;
        if (sched::tget(kd, s, f::pid) < 2 || sched::tget(kd, s, f::oom_exempt) != 0) continue;
        if (!eligible(sched::share_key(kd, s))) continue;
        u64 pages = held_by(kd, s);
        if (best == NO_VICTIM || pages > best_pages) {
            best = s;
            best_pages = pages;
        }
    }
    if (held != nullptr) *held = best_pages;
    return best;
}

namespace {

// Ends the victim of task's refusal: its slot, or NO_VICTIM. With `sync`,
// whatever was written reaches the disk before anything is killed.
u64 oom_kill(Kd kd, u64 task, bool sync) {
    if (kstate::mode_on(kd, mode::nooom)) return NO_VICTIM;
    if (mem::frames_free(kd) > kstate::get(kd, layout::MEM_USER_RESERVE)) return NO_VICTIM;
    u64 pages = 0;
    u64 v = oom_pick(kd, sched::share_key(kd, task), &pages);
    if (v == NO_VICTIM) return NO_VICTIM;
    if (sync) {
        do_sync(kd, sched::current(kd));
        kstate::add(kd, layout::OOM_SYNCS, 1);
    }
    u64 pid = sched::tget(kd, v, f::pid);
    u64 line = serial::line_at(cpu::here(kd));
    serial::puts("oom: kill ");
    serial::puts("pid=");
    serial::dec(pid);
    serial::puts("  pages=");
    serial::dec(pages);
    serial::puts("  frei=");
    serial::dec(mem::frames_free(kd));
    serial::nl();
    serial::line_clear(line);
    kstate::add(kd, layout::OOM_KILLS, 1);
    kstate::set(kd, layout::OOM_LAST_PID, pid);
    signal_::send_task(kd, v, SIGKILL);
    return v;
}

// The victim still holds its frames: its process has not ended.
bool holding(Kd kd, u64 v, u64 pid) { return live_process(kd, v) && sched::tget(kd, v, f::pid) == pid; }

}  // namespace

u64 oom_handle(Kd kd, u64 task) { return oom_kill(kd, task, true) != NO_VICTIM ? 1 : 0; }

bool oom_relieve(Kd kd) {
    // Only a task that may sleep waits for a victim (no spinning lock, no
    // handler, not under the file-system state lock); and the sync would
    // take file-system locks the caller may hold already.
    if (!fslock::can_sleep(kd) || fslock::mine(kd)) return false;
    u64 task = sched::current(kd);
    if (sched::kind_of(kd, task) != sched::KIND_PROCESS || signal_::interrupted(kd, task)) return false;
    bool sync = fslock::tree_mode(kd) == 0;
    u64 v = oom_kill(kd, task, sync);
    if (v == NO_VICTIM) return false;
    // The asker itself, or a thread of its own, ends: its frames go back as
    // it leaves, and this refusal stands.
    if (sched::tget(kd, v, f::tgid) == sched::tget(kd, task, f::tgid)) return false;
    u64 pid = sched::tget(kd, v, f::pid), until = kstate::get(kd, layout::TICKS) + OOM_RELIEF_TICKS;
    while (holding(kd, v, pid) && kstate::get(kd, layout::TICKS) < until) {
        if (signal_::interrupted(kd, task)) return false;
        sched::poll_sleep(kd, sched::poll_seq(kd), kstate::get(kd, layout::TICKS) + 1);
    }
    return !holding(kd, v, pid);
}

u64 oom_kills(Kd kd) { return kstate::get(kd, layout::OOM_KILLS); }
u64 oom_syncs(Kd kd) { return kstate::get(kd, layout::OOM_SYNCS); }
u64 oom_last_pid(Kd kd) { return kstate::get(kd, layout::OOM_LAST_PID); }

}  // namespace sys
