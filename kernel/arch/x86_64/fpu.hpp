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

}  // namespace fpu
