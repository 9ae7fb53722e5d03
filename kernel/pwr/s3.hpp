// Suspend to RAM.
#pragma once
#include "kernel/lib/types.hpp"

namespace s3 {

void stage(Kd kd);

}  // namespace s3
