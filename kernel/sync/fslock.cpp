#include "kernel/sync/fslock.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/meter.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/time/time.hpp"

namespace fslock {

namespace {

constexpr u64 NESTED = 1ull << 63;
// A nested enter that left the interrupt flag alone: its holder keeps
// interrupts off for the whole hold, so there is nothing to restore.
constexpr u64 KEPT = 1ull << 62;
constexpr u64 SLOTS = 32;
static_assert(sched::SLOTS <= SLOTS);

// Lock words.
namespace w {
constexpr u64 owner = 0,    // state lock: (task slot + 1) << 8 | (CPU + 1), 0 free
    waiters = 1,            // tasks asleep on either lock, one bit per slot
    guard = 2,              // the changers' words of the tree lock change under it
    readers = 3,            // tree lock: the readers inside, and CLOSED
    update = 4, exclusive = 5,  // tree lock: slot + 1, slot + 1
    draining = 6,               // the update holder waits for the readers: slot + 1
    queued = 7,                 // tasks waiting for their turn, one bit per slot
    counters = 8,
    turns = 16,                 // the last turn number given to a waiter (either lock)
    loader = 17,                // loader lock: holder slot + 1, SPINNER | CPU + 1, 0 free
    loader_queued = 18;         // tasks waiting for it, one bit per slot
}
// The loader lock's holder word for a context that cannot sleep.
constexpr u64 SPINNER = 1ull << 32;
// In the readers word: a changer holds the tree alone or waits for the
// readers inside to leave, or a task waits for its turn, so no reader
// enters on its own. A reader enters and leaves with one compare-and-swap
// of that word, with no guard.
constexpr u64 CLOSED = 1ull << 63;
// Words per task slot. turn: while the task waits, its turn number (the
// lower, the sooner; never 0), 0 once it is let in; want: the mode it
// waits for.
namespace t {
constexpr u64 mode = 0, depth = 1, traps = 2, paused = 3, turn = 4, want = 5, loader_turn = 6, words = 8;
}

// A waiter spins this long (in microseconds, and at least SPIN_FIRST
// times) before it sleeps: most holds are shorter than a sleep and the
// tick that ends it.
constexpr u64 SPIN_US = 500;
constexpr u64 SPIN_FIRST = 2000;
// A walk pauses after this long without one (microseconds); it may hold
// the state lock, with interrupts off, in between.
constexpr u64 PAUSE_US = 1000;

u64 addr(Kd kd, u64 word) { return kd + layout::FSLOCK_WORDS + index_in(word, 32) * 8; }
u64 ld(Kd kd, u64 word) { return atomic::load(addr(kd, word)); }
void st(Kd kd, u64 word, u64 v) { atomic::store(addr(kd, word), v); }
bool cas(Kd kd, u64 word, u64 from, u64 to) { return machine::atomic_cas(addr(kd, word), from, to); }
void count(Kd kd, u64 which) { atomic::fetch_add(addr(kd, w::counters + which), 1); }

u64& tw(Kd kd, u64 slot, u64 f) {
    return reinterpret_cast<u64*>(kd + layout::FSLOCK_TASKS)[index_in(slot, SLOTS) * t::words + index_in(f, t::words)];
}
// The words another CPU changes: the mode and the turn a waiter is given.
u64 twl(Kd kd, u64 slot, u64 f) { return atomic::load(reinterpret_cast<u64>(&tw(kd, slot, f))); }
void tws(Kd kd, u64 slot, u64 f, u64 v) { atomic::store(reinterpret_cast<u64>(&tw(kd, slot, f)), v); }

// Who runs here: the CPU and its task, found once per call (finding the
// CPU is the costly part of every lock step).
struct Me {
    u64 cpu, task;
    u64 slot() const { return task < SLOTS ? task : 0; }
    // Who holds the state lock: the task and the CPU, so two CPUs that have
    // no task yet (start-up tests) are still told apart.
    u64 self() const { return (slot() + 1) << 8 | (cpu + 1); }
};
Me me(Kd kd) {
    u64 c = cpu::here(kd);
    return Me{c, cpu::get(kd, c, cpu::CURRENT)};
}

u64 slot_now(Kd kd) { return me(kd).slot(); }

void waiter(Kd kd, u64 slot, bool on) {
    u64 bit = 1ull << slot;
    for (;;) {
        u64 m = ld(kd, w::waiters);
        u64 want = on ? (m | bit) : (m & ~bit);
        if (m == want || cas(kd, w::waiters, m, want)) return;
    }
}

// The sleepers among slots look again; a wake-up one did not need costs it
// one look.
void kick_some(Kd kd, u64 slots) {
    atomic::barrier();
    u64 m = ld(kd, w::waiters) & slots;
    for (u64 s = 0; m != 0 && s < SLOTS; ++s, m >>= 1)
        if (m & 1) sched::poll_kick_one(kd, s);
}
void kick(Kd kd) { kick_some(kd, ~0ull); }

// Sleeps until a kick or the next tick or two, unless `ready` holds once
// the task is marked as a waiter (so a kick cannot fall between).
template <class Ready>
bool sleep_unless(Kd kd, Ready ready) {
    u64 s = slot_now(kd);
    waiter(kd, s, true);
    u64 seq = sched::poll_seq(kd);
    if (ready()) {
        waiter(kd, s, false);
        return true;
    }
    sched::poll_sleep(kd, seq, kstate::get(kd, layout::TICKS) + 2);
    waiter(kd, s, false);
    return false;
}

// The traps the task is inside. The count carries the task's pid: a task
// that ended inside one (killed by a fault) leaves nothing to the slot's
// next task.
u64 traps(Kd kd, u64 slot) {
    u64 v = tw(kd, slot, t::traps);
    return (v >> 16) == sched::pid_of(kd, slot) ? v & 0xFFFF : 0;
}

bool state_try(Kd kd, const Me& m) { return cas(kd, w::owner, 0, m.self()); }

bool may_sleep(Kd kd, const Me& m) {
    u64 idle = cpu::get(kd, m.cpu, cpu::IDLE);
    if (idle == 0) return false;  // no scheduler on this CPU yet
    if (atomic::spins_held(m.cpu) != 0 || cpu::get(kd, m.cpu, cpu::NO_SWITCH) != 0) return false;
    u64 s = m.task;
    if (s >= SLOTS || s == idle || sched::kind_of(kd, s) == sched::KIND_IDLE) return false;
    return traps(kd, s) == 0;
}

bool mine_at(Kd kd, const Me& m) { return ld(kd, w::owner) == m.self(); }

// The tree lock's words change under this short spin lock.
class Guard {
   public:
    explicit Guard(Kd kd) : kd_(kd), flags_(arch::irq_save()) {
        while (!cas(kd_, w::guard, 0, 1)) arch::pause();
    }
    ~Guard() {
        st(kd_, w::guard, 0);
        arch::irq_restore(flags_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Kd kd_;
    u64 flags_;
};

// The tree lock's turns. A task that cannot go in at once takes the next
// turn and waits; whoever lets go or steps down lets the waiters in by
// their turns as far as the holds allow (readers beside readers and the
// one update holder). While anyone waits no reader enters on its own, so
// a task that gave the lock back and comes again finds its place behind
// the tasks that waited before, whatever the modes.

// A reader's own way in: no guard, one compare-and-swap.
bool reader_in(Kd kd) {
    for (;;) {
        u64 v = ld(kd, w::readers);
        if ((v & CLOSED) != 0) return false;
        if (cas(kd, w::readers, v, v + 1)) return true;
    }
}

void reader_out(Kd kd) {
    for (;;) {
        u64 v = ld(kd, w::readers);
        if ((v & ~CLOSED) == 0 || cas(kd, w::readers, v, v - 1)) return;
    }
}

// No reader enters on its own from here; the readers inside then. Under
// the guard.
u64 close(Kd kd) {
    for (;;) {
        u64 v = ld(kd, w::readers);
        if (cas(kd, w::readers, v, v | CLOSED)) return v & ~CLOSED;
    }
}

// Readers enter on their own again once no changer holds alone or waits
// for them and no task waits for its turn. Under the guard.
void reopen(Kd kd) {
    if (ld(kd, w::exclusive) != 0 || ld(kd, w::draining) != 0 || ld(kd, w::queued) != 0) return;
    for (;;) {
        u64 v = ld(kd, w::readers);
        if ((v & CLOSED) == 0 || cas(kd, w::readers, v, v & ~CLOSED)) return;
    }
}

// The holds let a task in, in mode, now. Under the guard.
bool fits(Kd kd, u64 mode) {
    if (ld(kd, w::exclusive) != 0) return false;
    return mode == SHARED ? ld(kd, w::draining) == 0 : ld(kd, w::update) == 0;
}

// The slot holds the tree in mode. Under the guard.
void hold(Kd kd, u64 slot, u64 mode) {
    if (mode == SHARED)
        atomic::fetch_add(addr(kd, w::readers), 1);  // CLOSED stays as it is
    else
        st(kd, w::update, slot + 1);
    tws(kd, slot, t::mode, mode);
}

// The waiting task whose turn comes first; SLOTS when none waits.
u64 first(Kd kd) {
    u64 q = ld(kd, w::queued), head = SLOTS, at = ~0ull;
    for (u64 s = 0; q != 0 && s < SLOTS; ++s, q >>= 1) {
        if ((q & 1) == 0) continue;
        u64 n = twl(kd, s, t::turn);
        if (n < at) {
            at = n;
            head = s;
        }
    }
    return head;
}

void unqueue(Kd kd, u64 slot) {
    st(kd, w::queued, ld(kd, w::queued) & ~(1ull << slot));
    tws(kd, slot, t::turn, 0);
}

// Lets the waiters in by their turns until one does not fit beside the
// holds; the slots let in. Under the guard.
u64 admit(Kd kd) {
    u64 in = 0;
    for (;;) {
        u64 s = first(kd);
        if (s >= SLOTS) break;
        u64 mode = twl(kd, s, t::want);
        if (!fits(kd, mode)) break;
        hold(kd, s, mode);
        unqueue(kd, s);
        in |= 1ull << s;
    }
    reopen(kd);
    return in;
}

// In at once when no one waits and the holds allow it (true), else the
// next turn. Under the guard.
bool in_or_queue(Kd kd, u64 slot, u64 mode) {
    if (ld(kd, w::queued) == 0 && fits(kd, mode)) {
        hold(kd, slot, mode);
        return true;
    }
    u64 n = ld(kd, w::turns) + 1;
    st(kd, w::turns, n);
    tws(kd, slot, t::want, mode);
    tws(kd, slot, t::turn, n);
    st(kd, w::queued, ld(kd, w::queued) | 1ull << slot);
    close(kd);
    return false;
}

// From here no new reader enters; true once the last one inside left.
bool drained_try(Kd kd, u64 slot) {
    Guard g(kd);
    st(kd, w::draining, slot + 1);
    if (close(kd) != 0) return false;
    st(kd, w::draining, 0);
    st(kd, w::exclusive, slot + 1);
    return true;
}

// The slot's hold goes: its reader count, or the update and exclusive
// marks when they are its own. The tasks to wake: those let in, or the
// changer waiting for the readers to leave.
u64 unhold(Kd kd, u64 slot, u64 m) {
    if (m == SHARED) {
        reader_out(kd);
        u64 d = ld(kd, w::draining);
        return d != 0 ? 1ull << index_in(d - 1, SLOTS) : 0;
    }
    Guard g(kd);
    if (ld(kd, w::update) == slot + 1) st(kd, w::update, 0);
    if (ld(kd, w::exclusive) == slot + 1) st(kd, w::exclusive, 0);
    if (ld(kd, w::draining) == slot + 1) st(kd, w::draining, 0);
    return admit(kd);
}

// Until got() holds: a short spin first (the holder may be about to let
// go on another CPU), then asleep until a kick.
bool spin_on(Kd kd, u64 spins, u64 since) {
    if (spins < SPIN_FIRST) return true;
    u64 khz = time_::khz(kd);
    return khz != 0 && time_::tsc() - since < khz * SPIN_US / 1000;
}

template <class Got>
void wait_for(Kd kd, Got got, u64 sleeps = c::tree_sleeps) {
    u64 since = time_::tsc();
    for (u64 spins = 0;; ++spins) {
        if (got()) return;
        if (spin_on(kd, spins, since)) {
            arch::pause();
            continue;
        }
        count(kd, sleeps);
        if (sleep_unless(kd, got)) return;
        spins = 0;
        since = time_::tsc();
    }
}

}  // namespace

// ---- State lock ------------------------------------------------------------

namespace {

// The hold begins (the meter counts its disk reads from here).
u64 taken_at(u64 flags, u64 site) {
    if (meter::enabled()) meter::lock_taken_hook(site);
    return flags & ~NESTED;
}

[[gnu::noinline]] u64 enter_outer(Kd kd, u64 site) {
    u64 flags = arch::irq_save();
    // "nolockall" switches the file systems' lock off with the numbered ones.
    if (atomic::off(atomic::LOCK_FS)) return flags | NESTED;
    // The holder's own nested enter never comes here (see enter).
    Me m = me(kd);
    if (ld(kd, w::owner) == 0 && state_try(kd, m)) return taken_at(flags, site);
    bool sleepy = may_sleep(kd, m);
    u64 since = time_::tsc();
    for (u64 spins = 0;; ++spins) {
        if (state_try(kd, m)) break;
        if (!sleepy || spin_on(kd, spins, since)) {
            if (spins == 0) count(kd, c::state_spins);
            arch::pause();
            continue;
        }
        count(kd, c::state_sleeps);
        // The task may wake on another CPU: who it is is asked anew.
        if (sleep_unless(kd, [&] { return state_try(kd, me(kd)); })) break;
        m = me(kd);
        spins = 0;
        since = time_::tsc();
    }
    return taken_at(flags, site);
}

}  // namespace

u64 enter(Kd kd) {
    // Only the holder itself finds its own mark; it cannot move to another
    // CPU while it holds. That short path is kept apart from the waiting.
    u64 held = ld(kd, w::owner);
    if (held != 0 && held == me(kd).self()) return NESTED | KEPT;
    return enter_outer(kd, reinterpret_cast<u64>(__builtin_return_address(0)));
}

void leave(Kd kd, u64 token) {
    if ((token & KEPT) != 0) return;
    if ((token & NESTED) == 0) {
        if (meter::enabled()) meter::lock_given_hook();
        st(kd, w::owner, 0);
        if (ld(kd, w::waiters) != 0) kick(kd);
    }
    arch::irq_restore(token & ~(NESTED | KEPT));
}

bool try_enter(Kd kd, u64* token) {
    u64 flags = arch::irq_save();
    Me m = me(kd);
    if (atomic::off(atomic::LOCK_FS) || ld(kd, w::owner) == m.self()) {
        *token = flags | NESTED;
        return true;
    }
    if (state_try(kd, m)) {
        *token = taken_at(flags, reinterpret_cast<u64>(__builtin_return_address(0)));
        return true;
    }
    arch::irq_restore(flags);
    return false;
}

bool mine(Kd kd) { return mine_at(kd, me(kd)); }
bool taken(Kd kd) { return ld(kd, w::owner) != 0; }

// ---- Tree lock -------------------------------------------------------------

void tree_take(Kd kd, u64 mode) {
    Me m = me(kd);
    u64 s = m.slot();
    if (tw(kd, s, t::mode) != 0) {
        tw(kd, s, t::depth) += 1;
        if (mode == EXCLUSIVE) tree_exclusive(kd);
        return;
    }
    // Without a sleep no wait for a walk may begin, and under the state
    // lock none may either: a reader inside could be waiting for it.
    if (!may_sleep(kd, m) || mine_at(kd, m)) return;
    u64 want = mode == SHARED ? SHARED : UPDATE;
    if (want == SHARED && reader_in(kd)) {
        tw(kd, s, t::mode) = SHARED;
    } else {
        bool in = false;
        {
            Guard g(kd);
            in = in_or_queue(kd, s, want);
        }
        // Whoever lets the task in marks its hold and clears its turn.
        if (!in) wait_for(kd, [&] { return twl(kd, s, t::turn) == 0; });
    }
    tw(kd, s, t::depth) = 1;
    tw(kd, s, t::paused) = time_::tsc();
    if (mode == EXCLUSIVE) tree_exclusive(kd);
}

bool tree_try_take(Kd kd, u64 mode) {
    Me m = me(kd);
    u64 s = m.slot();
    if (mode == EXCLUSIVE || tw(kd, s, t::mode) != 0 || !may_sleep(kd, m) || mine_at(kd, m)) return false;
    if (mode == SHARED) {
        if (!reader_in(kd)) return false;
        tw(kd, s, t::mode) = SHARED;
    } else {
        Guard g(kd);
        if (ld(kd, w::queued) != 0 || !fits(kd, UPDATE)) return false;
        hold(kd, s, UPDATE);
    }
    tw(kd, s, t::depth) = 1;
    tw(kd, s, t::paused) = time_::tsc();
    return true;
}

void tree_exclusive(Kd kd) {
    Me m = me(kd);
    u64 s = m.slot();
    // Under the state lock no wait for the readers may begin: one of them
    // could be waiting for it.
    if (tw(kd, s, t::mode) != UPDATE || mine_at(kd, m)) return;
    wait_for(kd, [&] { return drained_try(kd, s); });
    tw(kd, s, t::mode) = EXCLUSIVE;
}

bool tree_exclusive_now(Kd kd) {
    u64 s = slot_now(kd);
    u64 m = tw(kd, s, t::mode);
    if (m != UPDATE) return m == EXCLUSIVE;
    {
        Guard g(kd);
        if (close(kd) != 0) {
            reopen(kd);
            return false;
        }
        st(kd, w::draining, 0);
        st(kd, w::exclusive, s + 1);
    }
    tw(kd, s, t::mode) = EXCLUSIVE;
    return true;
}

void tree_update(Kd kd) {
    u64 s = slot_now(kd);
    if (tw(kd, s, t::mode) != EXCLUSIVE) return;
    u64 in = 0;
    {
        Guard g(kd);
        st(kd, w::exclusive, 0);
        in = admit(kd);
    }
    tw(kd, s, t::mode) = UPDATE;
    kick_some(kd, in);
}

bool tree_wanted(Kd kd) { return ld(kd, w::draining) != 0; }

bool tree_make_way(Kd kd) {
    if (ld(kd, w::draining) == 0) return false;
    Me m = me(kd);
    u64 s = m.slot();
    if (tw(kd, s, t::mode) != SHARED || tw(kd, s, t::depth) != 1) return false;
    if (mine_at(kd, m) || !may_sleep(kd, m)) return false;
    count(kd, c::ways);
    // Readers are held back while the changer waits: the way back in is
    // a turn behind it (and behind whoever waited before).
    tree_give(kd);
    tree_take(kd, SHARED);
    return true;
}

void tree_give(Kd kd) {
    u64 s = slot_now(kd);
    u64 m = tw(kd, s, t::mode);
    if (m == 0) return;
    if (tw(kd, s, t::depth) > 1) {
        tw(kd, s, t::depth) -= 1;
        return;
    }
    u64 wake = unhold(kd, s, m);
    tw(kd, s, t::mode) = 0;
    tw(kd, s, t::depth) = 0;
    if (wake != 0) kick_some(kd, wake);
}

void tree_release(Kd kd, u64 slot) {
    if (slot >= SLOTS) return;
    u64 wake = 0;
    // A task that ended waiting gives its turn up.
    if (twl(kd, slot, t::turn) != 0) {
        Guard g(kd);
        if (twl(kd, slot, t::turn) != 0) {
            unqueue(kd, slot);
            wake = admit(kd);
        }
    }
    u64 m = twl(kd, slot, t::mode);
    if (m != 0) wake |= unhold(kd, slot, m);
    tws(kd, slot, t::mode, 0);
    tw(kd, slot, t::depth) = 0;
    if (wake != 0) kick_some(kd, wake);
}

// A task that ended inside a path call (a fault, a kill) never reached the
// call's own give-back.
void init(Kd kd) {
    release::add(kd, release::O_HOLDINGS, [](Kd k, u64 slot, u64 why) {
        if (why & release::END) {
            tree_release(k, slot);
            loader_release(k, slot);
        }
    });
}

// ---- Loader lock -------------------------------------------------------------

namespace {

// The waiter with the lowest turn takes the loader lock, or nobody holds
// it; the slot handed to (SLOTS for none). Under the guard.
u64 loader_hand_on(Kd kd) {
    u64 q = ld(kd, w::loader_queued), next = SLOTS, at = ~0ull;
    for (u64 s = 0; q != 0 && s < SLOTS; ++s, q >>= 1) {
        if ((q & 1) == 0) continue;
        u64 n = twl(kd, s, t::loader_turn);
        if (n < at) {
            at = n;
            next = s;
        }
    }
    if (next < SLOTS) {
        st(kd, w::loader_queued, ld(kd, w::loader_queued) & ~(1ull << next));
        tws(kd, next, t::loader_turn, 0);
    }
    st(kd, w::loader, next < SLOTS ? next + 1 : 0);
    return next;
}

void loader_kick(Kd kd, u64 next) {
    if (next < SLOTS) kick_some(kd, 1ull << next);
}

}  // namespace

void loader_take(Kd kd) {
    Me m = me(kd);
    if (!may_sleep(kd, m) || mine_at(kd, m)) {
        for (;;) {
            {
                Guard g(kd);
                if (ld(kd, w::loader) == 0 && ld(kd, w::loader_queued) == 0) {
                    st(kd, w::loader, SPINNER | (m.cpu + 1));
                    return;
                }
            }
            arch::pause();
        }
    }
    u64 s = m.slot();
    {
        Guard g(kd);
        if (ld(kd, w::loader) == 0 && ld(kd, w::loader_queued) == 0) {
            st(kd, w::loader, s + 1);
            return;
        }
        u64 n = ld(kd, w::turns) + 1;
        st(kd, w::turns, n);
        tws(kd, s, t::loader_turn, n);
        st(kd, w::loader_queued, ld(kd, w::loader_queued) | 1ull << s);
    }
    // The holder that lets go hands the lock over and clears the turn.
    wait_for(kd, [&] { return ld(kd, w::loader) == s + 1; }, c::loader_sleeps);
}

void loader_give(Kd kd) {
    u64 next = SLOTS;
    {
        Guard g(kd);
        next = loader_hand_on(kd);
    }
    loader_kick(kd, next);
}

void loader_release(Kd kd, u64 slot) {
    if (slot >= SLOTS) return;
    u64 next = SLOTS;
    {
        Guard g(kd);
        if (twl(kd, slot, t::loader_turn) != 0) {
            st(kd, w::loader_queued, ld(kd, w::loader_queued) & ~(1ull << slot));
            tws(kd, slot, t::loader_turn, 0);
        }
        if (ld(kd, w::loader) == slot + 1) next = loader_hand_on(kd);
    }
    loader_kick(kd, next);
}

u64 tree_mode(Kd kd) { return tw(kd, slot_now(kd), t::mode); }
bool tree_queued(Kd kd, u64 slot) { return slot < SLOTS && (ld(kd, w::queued) >> slot & 1) != 0; }

u64 pause_gap(Kd kd) {
    u64 gap = 0;
    if (!mul_ok<u64>(time_::khz(kd), PAUSE_US, &gap)) gap = 0;
    return gap / 1000;
}

bool pause_due(Kd kd) {
    u64 s = slot_now(kd);
    return tw(kd, s, t::mode) != 0 && time_::tsc() - tw(kd, s, t::paused) >= pause_gap(kd);
}

void pause(Kd kd) {
    Me m = me(kd);
    u64 s = m.slot();
    if (tw(kd, s, t::mode) == 0 || time_::tsc() - tw(kd, s, t::paused) < pause_gap(kd)) return;
    if (mine_at(kd, m) || !may_sleep(kd, m)) return;
    count(kd, c::pauses);
    // The tick held back meanwhile comes in now (and may switch tasks).
    u64 flags = arch::irq_save();
    arch::irq_on();
    arch::pause();
    arch::irq_restore(flags);
    if (sched::ready_count(kd) > 0) {
        count(kd, c::yields);
        sched::yield_now(kd);
    }
    tw(kd, s, t::paused) = time_::tsc();
}

// ---- Who may sleep -----------------------------------------------------------

bool can_sleep(Kd kd) { return may_sleep(kd, me(kd)); }

void trap_in(Kd kd) {
    u64 s = slot_now(kd);
    tw(kd, s, t::traps) = (sched::pid_of(kd, s) << 16) | ((traps(kd, s) + 1) & 0xFFFF);
}

void trap_out(Kd kd) {
    u64 s = slot_now(kd), n = traps(kd, s);
    tw(kd, s, t::traps) = (sched::pid_of(kd, s) << 16) | (n != 0 ? n - 1 : 0);
}

u64 counter(Kd kd, u64 which) { return which < 8 ? ld(kd, w::counters + which) : 0; }

}  // namespace fslock
