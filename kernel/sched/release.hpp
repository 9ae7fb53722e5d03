// The one release path of a process. Subsystems register a hook at their
// init; the hooks run in their order whenever a process ends (exit, fault,
// signal, kill: at reaping) and, for what belongs to the image, at execve
// before the old address space goes. A hook is told why it runs, so it
// releases all of the task's holdings at the end and only the image's at exec.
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

// Why bits: exactly one of END and EXEC, plus SPACE_GOES when the address
// space dies with this release (no other task shares it).
constexpr u64 END = 1, EXEC = 2, SPACE_GOES = 4;

// Orders of the hooks of the kernel's own subsystems (lower runs first):
// requests are withdrawn before the pins they hold, descriptors go after both.
constexpr u64 O_REQUESTS = 10, O_PINS = 20, O_BUS = 30, O_FILES = 40;

using Hook = void (*)(Kd kd, u64 slot, u64 why);

// Registers h at its order; a hook already present is not added twice.
// False when the table is full or h is null.
bool add(Kd kd, u64 order, Hook h);
u64 hooks(Kd kd);
// Runs every hook for the slot, in order.
void run(Kd kd, u64 slot, u64 why);
// How often run was called for an end and for an exec.
u64 ends(Kd kd);
u64 execs(Kd kd);

// The slot's image generation (0 outside 0..31); fresh gives it a new one,
// never given before and never 0.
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
