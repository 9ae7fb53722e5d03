// The file-change ring.
#pragma once
#include "kernel/lib/types.hpp"

namespace nidx {

void init(Kd kd);

}  // namespace nidx
