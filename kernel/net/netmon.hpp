// The network monitor.
#pragma once
#include "kernel/lib/types.hpp"

namespace netmon {

void parse(Kd kd, u64 cmd);

}  // namespace netmon
