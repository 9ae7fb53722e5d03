// The power monitor.
#pragma once
#include "kernel/lib/types.hpp"

namespace pmon {

void parse(Kd kd, u64 cmd);
void tick(Kd kd);
u64 name_at(Kd kd, u64 slot, u64 i);

}  // namespace pmon
