// FPU, SSE and AVX state.
#pragma once
#include "kernel/lib/types.hpp"

namespace fpu {

void parse(Kd kd, u64 cmd);
void apply(Kd kd);
void report(Kd kd);
void report_aps(Kd kd);
// Loads the current task's FPU state after a device-not-available fault.
bool on_nm(Kd kd, u64 area);
// FPU state management; off until the processor's save format is set up.
bool managed(Kd kd);
// A new save area (one frame), 0 when management is off or no frame is free.
u64 area_new(Kd kd);
void area_free(Kd kd, u64 area);
void switch_cpu(Kd kd, u64 cpu, u64 old_area, u64 new_area);
void inherit(Kd kd, u64 parent_area, u64 child_area);
void reset_area(Kd kd, u64 area);
// Drops the area as the loaded state of every CPU.
void owner_forget(Kd kd, u64 area);
// The vector-register test of one task: mismatches found, at most 250.
u64 vector_test(Kd kd, u64 slot);

}  // namespace fpu
