#include "kernel/drv/blk/ahci.hpp"

namespace ahci {

// No controller is brought up yet, so there is no disk to serve.
u64 read_block(Kd, u64, u64) { return 0; }
u64 write_block(Kd, u64, u64) { return 0; }
u64 blocks(Kd) { return 0; }

}  // namespace ahci
