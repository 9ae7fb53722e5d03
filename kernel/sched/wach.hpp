// Resume from the hibernation image.
#pragma once
#include "kernel/lib/types.hpp"

namespace wach {

void pruef(Kd kd);
void mess(Kd kd);
void arm(Kd kd, u64 cycle);

}  // namespace wach
