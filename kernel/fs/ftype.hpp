// The file-type table.
#pragma once
#include "kernel/lib/types.hpp"

namespace ftype {

void init(Kd kd);

}  // namespace ftype
