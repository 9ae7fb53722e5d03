// Application-processor start-up and the SMP stage.
#pragma once
#include "kernel/lib/types.hpp"

namespace smp {

void parse(Kd kd, u64 cmd);
void stage(Kd kd);

}  // namespace smp
