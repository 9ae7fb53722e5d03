// ACPI events.
#pragma once
#include "kernel/lib/types.hpp"

namespace acpiev {

void stage(Kd kd);
void selftest(Kd kd);
void wait_loop(Kd kd, u64 ticks);

}  // namespace acpiev
