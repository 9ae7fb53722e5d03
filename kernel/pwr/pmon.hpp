// The power monitor.
#pragma once
#include "kernel/lib/types.hpp"

namespace pmon {

void parse(Kd kd, u64 cmd);

}  // namespace pmon
