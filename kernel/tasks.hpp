// Kernel task bodies: what a task created with body 0 runs, by its kind.
#pragma once
#include "kernel/lib/types.hpp"

namespace tasks {

[[noreturn]] void main(Kd kd, u64 slot, u64 kind);
[[noreturn]] void idle(Kd kd);
// One round of the idle loop: the wait for an interrupt, then the polls.
void idle_pass(Kd kd, bool cstates);
void worker(Kd kd, u64 slot);
void grinder(Kd kd, u64 slot);
void vector_task(Kd kd, u64 slot);
void yield_task(Kd kd, u64 slot);

}  // namespace tasks
