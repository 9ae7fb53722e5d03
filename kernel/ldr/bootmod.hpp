// The boot module.
#pragma once
#include "kernel/lib/types.hpp"

namespace bootmod {

void parse(Kd kd, u64 cmd);
void stage(Kd kd, u64 mbi);
void recheck(Kd kd);

}  // namespace bootmod
