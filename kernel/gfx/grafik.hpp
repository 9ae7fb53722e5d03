// The graphics survey.
#pragma once
#include "kernel/lib/types.hpp"

namespace grafik {

void stage(Kd kd, u64 cmd);

}  // namespace grafik
