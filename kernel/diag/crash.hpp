// Crash reports.
#pragma once
#include "kernel/lib/types.hpp"

namespace crash {

void init(Kd kd);
void knall(Kd kd, u64 code);

}  // namespace crash
