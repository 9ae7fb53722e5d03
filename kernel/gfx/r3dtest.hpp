// The software 3D test stage.
#pragma once
#include "kernel/lib/types.hpp"

namespace r3dtest {

void stage(Kd kd, u64 cmd);

}  // namespace r3dtest
