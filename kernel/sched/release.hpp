// The one release path of a process. Subsystems register a hook at their
// init; the hooks run in their order whenever a process ends (exit, fault,
// signal, kill: by the ending task itself, before it is a zombie) and, for
// what belongs to the image, at execve before the old address space goes. A
// hook is told why it runs, so it releases all of the task's holdings at the
// end and only the image's at exec. Hooks of order O_REAPED and above run
// only at reaping, once the task is off every CPU: what a zombie keeps for
// its parent to read. Its memory is no such thing: the address space goes at
// the end of the space's last task, so a zombie nobody waits for holds no
// frames.
//
// Each task slot also carries an image generation, new at every process
// creation and every exec: work bound to an image (asynchronous requests)
// records it and is refused once the slot's image moved on, whatever the
// slot and pid say.
#pragma once
#include "kernel/lib/types.hpp"

namespace release {

constexpr u64 HOOKS = 16;
constexpr u64 TASKS = 32;

// Why bits: exactly one of END, EXEC and REAP, plus SPACE_GOES when the
// address space dies with this task (no other task shares it).
constexpr u64 END = 1, EXEC = 2, SPACE_GOES = 4, REAP = 8;

// Orders of the hooks of the kernel's own subsystems (lower runs first).
// Requests are stopped first; bus records and descriptors go next, which
// ends what a worker of the task's own requests may still wait for (its own
// pipe); then those workers are waited for and the requests withdrawn, then
// the pins they and the program held, then everything else the task holds,
// the tid word in the space included; then the address space, left by the
// ending task's CPU first (nothing of the task reads it any more), then what
// only that space still kept.
constexpr u64 O_REQUESTS = 10, O_BUS = 30, O_FILES = 40, O_WORKERS = 50, O_PINS = 60, O_HOLDINGS = 70;
constexpr u64 O_SPACE = 80, O_AFTER_SPACE = 90;
// At reaping: the capability table, readable like the exit status until then.
constexpr u64 O_REAPED = 100;

using Hook = void (*)(Kd kd, u64 slot, u64 why);

// Registers h at its order; a hook already present is not added twice.
// False when the table is full or h is null.
bool add(Kd kd, u64 order, Hook h);
u64 hooks(Kd kd);
// Runs the hooks of the phase for the slot, in order: those below O_REAPED
// for END and EXEC, the others for REAP. An end is released once: a second
// END for the slot (the reaper after the task's own) does nothing.
void run(Kd kd, u64 slot, u64 why);
// Makes the caller the one reaper of the slot: false while another is (two
// CPUs reaping the same zombie at once, or a late reaper of an earlier
// occupant). The claim comes before the reaper's check of the occupant and
// stays the claimant's until its reap_done: a new occupant does not clear it.
bool claim_reap(Kd kd, u64 slot);
void reap_done(Kd kd, u64 slot);
// Runs at the start of every claim: where a reaper may be held up (an
// interrupt, another CPU's turn), so the tests can put other reapers there.
using ClaimPause = void (*)(Kd kd, u64 slot);
void set_claim_pause(ClaimPause p);
// How often run was called for an end and for an exec.
u64 ends(Kd kd);
u64 execs(Kd kd);

// The slot's image generation (0 outside 0..31); fresh gives it a new one,
// never given before and never 0, and makes the slot's end unreleased.
u64 image(Kd kd, u64 slot);
u64 fresh(Kd kd, u64 slot);

// The task a kernel task works for while it resolves paths on its behalf:
// the owner of the request it runs. Outside such a scope every task acts
// for itself.
u64 acting(Kd kd, u64 self);
class ActAs {
   public:
    ActAs(Kd kd, u64 self, u64 owner);
    ~ActAs();
    ActAs(const ActAs&) = delete;
    ActAs& operator=(const ActAs&) = delete;

   private:
    Kd kd_;
    u64 self_;
};

}  // namespace release
