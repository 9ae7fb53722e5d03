#include "kernel/block/blkdev.hpp"

namespace blkdev {

void print_table(Kd) {}

}  // namespace blkdev
