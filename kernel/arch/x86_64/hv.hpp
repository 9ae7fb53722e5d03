// The hypervisor.
#pragma once
#include "kernel/lib/types.hpp"

namespace hv {

void parse(Kd kd, u64 cmd);
void stage(Kd kd);

}  // namespace hv
