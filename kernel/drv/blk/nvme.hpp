// The NVMe driver's block interface as the block switch uses it.
#pragma once
#include "kernel/lib/types.hpp"

namespace nvme {

// One 512-byte block of namespace 1; 0 when no controller is up.
u64 read_block(Kd kd, u64 lba, u64 buf);
u64 write_block(Kd kd, u64 lba, u64 buf);
u64 blocks(Kd kd);

}  // namespace nvme
