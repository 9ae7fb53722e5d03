// Ring-3 set-up of each CPU (system-call MSRs, no-execute, GS base) and the
// one-shot ring-3 round trip of the boot stage.
#pragma once
#include "kernel/lib/types.hpp"

namespace user {

void setup_here(Kd kd, u64 record);
void setup(Kd kd);
void gs_set(u64 addr);
u64 gs_base();
void wrmsr(u32 msr, u64 value);
u64 rdmsr(u32 msr);
bool cpu_has_nx();
u64 vector(Kd kd, u64 index);
u64 not_(u64 v);
bool map_user_pt(Kd kd, u64 va, bool writable, u64 spare);
bool map_user(Kd kd, u64 va, bool writable, u64 spare_index);
void unmap_user(Kd kd, u64 va);
bool run(Kd kd);
// The system calls of the round trip, while the ring-3 test switch is on.
i64 handle(u64 nr, u64 arg, Kd kd);

}  // namespace user
