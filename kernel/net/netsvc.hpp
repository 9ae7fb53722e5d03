// Network services.
#pragma once
#include "kernel/lib/types.hpp"

namespace netsvc {

void stage(Kd kd);

}  // namespace netsvc
