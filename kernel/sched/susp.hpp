// Suspend.
#pragma once
#include "kernel/lib/types.hpp"

namespace susp {

void stage(Kd kd);

}  // namespace susp
