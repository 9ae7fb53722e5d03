// The scheduler. Its switches are read by the command line at start-up.
#pragma once
#include "kernel/lib/types.hpp"

namespace sched {

// Ring-3 tasks may run on every CPU whose GS check passed (1) or only on CPU 0.
void ring3_all_set(u64 v);
u64 ring3_alle_an();
void r3blind_set(u64 v);
u64 r3blind_an();
void gs_lie_set(u64 v);
u64 gs_luege_an();
constexpr u64 KIND_BOOT = 0, KIND_IDLE = 1, KIND_WORKER = 2, KIND_PROCESS = 3;

u64 current(Kd kd);
void on_tick(Kd kd);
u64 fpu_area(Kd kd, u64 slot);
u64 kind_of(Kd kd, u64 slot);
u64 pid_of(Kd kd, u64 slot);
u64 stack_low(Kd kd, u64 slot);

}  // namespace sched
