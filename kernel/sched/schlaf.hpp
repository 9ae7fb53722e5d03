// The hibernation image.
#pragma once
#include "kernel/lib/types.hpp"

namespace schlaf {

void pruef(Kd kd, u64 free_at_start);
u64 frei_beim_start(Kd kd);
void arm_and_exit(Kd kd);

}  // namespace schlaf
