// The power monitor.
#pragma once
#include "kernel/lib/types.hpp"

namespace pmon {

void parse(Kd kd, u64 cmd);
void tick(Kd kd);
u64 name_at(Kd kd, u64 slot, u64 i);
// At task exit: the task's run ticks since the last flush go to the monitor.
void flush(Kd kd, u64 slot);

}  // namespace pmon
