// Processes.
#pragma once
#include "kernel/lib/types.hpp"

namespace proc {

void map_programs(Kd kd);
bool grow_stack(Kd kd, u64 slot, u64 addr, u64 rsp);
u64 translate(Kd kd, u64 slot, u64 vaddr);

}  // namespace proc
