// Block devices.
#pragma once
#include "kernel/lib/types.hpp"

namespace blkdev {

void print_table(Kd kd);

}  // namespace blkdev
