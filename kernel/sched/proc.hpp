// Processes.
#pragma once
#include "kernel/lib/types.hpp"

namespace proc {

void map_programs(Kd kd);

}  // namespace proc
