// The file-system locks. Two of them, both waited for by sleeping (the
// loader's lock, further down, waits the same way):
//
// The state lock guards what every file system shares (the shared buffers,
// the journal, the metadata memo, the directory index, the block cache and
// the disks behind them) for one operation at a time. It is re-entrant for
// its holder, held with interrupts off and never across a sleep, so its
// holder is always running and its hold is one operation long.
//
// The tree lock keeps the names still for a path call, from its walk to its
// act: shared by the calls that change no name (many at once), update for
// a call that makes or removes names (one at a time, beside the readers),
// and exclusive for its act when that removes or moves names (no reader
// inside). A changer waiting for the readers to leave lets those inside
// finish and holds the next ones back until it is done, so no stream of
// readers keeps it out. A task that cannot go in at once waits for its
// turn, in the order of arrival whatever the modes: whoever lets go lets
// the waiters in, and while one waits no reader enters past it, so a task
// that gave the lock back and comes again never goes ahead of one that
// waited before. A walk lets the state lock go at its pauses, so a
// slow walk lets the other calls' steps in between its own and gives way
// to other tasks there; a reader there also makes way for a changer that
// waits for it, and comes back in behind it. A task that ends holding the tree lock gives it
// back on its way out (a release hook).
//
// Waiting: a task sleeps until a holder lets go and wakes it. What cannot
// sleep (an interrupt or exception handler, a CPU with a spin lock held or
// no scheduler yet, the idle task) waits for the state lock by spinning,
// which ends since its holder is always running, and takes no tree lock.
#pragma once
#include "kernel/lib/types.hpp"

namespace fslock {

// Tree lock modes.
constexpr u64 SHARED = 1, UPDATE = 2, EXCLUSIVE = 3;

// ---- State lock --------------------------------------------------------

// Takes the state lock with interrupts saved and disabled. The token holds
// the saved flags and whether this context already held it.
u64 enter(Kd kd);
void leave(Kd kd, u64 token);
// Takes it only when that needs no wait.
bool try_enter(Kd kd, u64* token);
// This context holds the state lock.
bool mine(Kd kd);
// Anyone holds it.
bool taken(Kd kd);

// ---- Tree lock --------------------------------------------------------

// Takes the tree lock for the current task in mode (SHARED, UPDATE or
// EXCLUSIVE); a task that holds it already only nests. A context that
// cannot sleep, or that holds the state lock, takes nothing (and gives
// nothing back).
void tree_take(Kd kd, u64 mode);
// SHARED or UPDATE only when that needs no wait, for a task that holds
// none and may sleep: true when taken.
bool tree_try_take(Kd kd, u64 mode);
// UPDATE (or nothing) becomes EXCLUSIVE once the readers inside left;
// meanwhile no new reader enters.
void tree_exclusive(Kd kd);
// The same when no reader is inside now, without a wait (so also under
// the state lock); false otherwise.
bool tree_exclusive_now(Kd kd);
// EXCLUSIVE becomes UPDATE again (nothing changed yet): readers go on
// while the task walks once more.
void tree_update(Kd kd);
// A changer waits for the readers inside to leave.
bool tree_wanted(Kd kd);
// A reader between two steps of a long search, holding the tree shared
// (not nested) and not the state lock: while a changer waits for the
// readers to leave, it gives its hold back and takes it again behind the
// changer, so a changer waits one step of each reader, not its whole
// search. True when it did: the names may have changed meanwhile, and
// what the reader found so far is to be checked again.
bool tree_make_way(Kd kd);
void tree_give(Kd kd);
// The current task's mode, 0 when it holds none.
u64 tree_mode(Kd kd);
// Whether the slot's task waits for its turn at the tree lock.
bool tree_queued(Kd kd, u64 slot);
// Gives back whatever the slot's task holds of the tree lock: the release
// of a task that ends inside a path call.
void tree_release(Kd kd, u64 slot);
// Registers that release (and the loader lock's).
void init(Kd kd);

// ---- The loader's lock ------------------------------------------------

// One task at a time, held with interrupts on and waited for by sleeping,
// like the tree lock, and in the same order of arrival: whoever lets go
// hands it to the first waiter, and nobody takes it past one that waits.
// A context that cannot sleep spins until it is free and nobody waits. A
// task that ends holding it or waiting for it gives it up (the release).
void loader_take(Kd kd);
void loader_give(Kd kd);
void loader_release(Kd kd, u64 slot);

// The tree lock for one scope: a path call's walk and its act. Taken
// before any spinning lock, under which it would take nothing.
class Tree {
public:
    explicit Tree(Kd kd, u64 mode = SHARED) : kd_(kd) { tree_take(kd, mode); }
    ~Tree() { tree_give(kd_); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

private:
    Kd kd_;
};

// A walk between two steps: when the task has walked for a while, pending
// interrupts come in and a ready task gets the processor. Nothing happens
// while the state lock is held: a walk holding it lets it go first when
// pause_due says a pause is due.
bool pause_due(Kd kd);
void pause(Kd kd);
// How long a walk goes between pauses, in TSC cycles.
u64 pause_gap(Kd kd);

// The current context may sleep.
bool can_sleep(Kd kd);
// A trap handler begins or ends on the current task: no sleeping inside.
void trap_in(Kd kd);
void trap_out(Kd kd);

// Counters: state-lock sleeps and spins, tree-lock sleeps, walk pauses,
// loader-lock sleeps, readers that made way for a changer.
namespace c {
constexpr u64 state_sleeps = 0, state_spins = 1, tree_sleeps = 2, pauses = 3, yields = 4, loader_sleeps = 5,
              ways = 6;
}
u64 counter(Kd kd, u64 which);

}  // namespace fslock
