// FPU, SSE and AVX state.
#pragma once
#include "kernel/lib/types.hpp"

namespace fpu {

void parse(Kd kd, u64 cmd);
void apply(Kd kd);
void report(Kd kd);
void report_aps(Kd kd);

}  // namespace fpu
