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

}  // namespace sched
