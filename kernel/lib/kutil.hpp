// Small operations the boot stages, the root launch and the power reports share.
#pragma once
#include "kernel/lib/types.hpp"

namespace kutil {

// Waits up to 2000 ticks for a task to end and reaps it; its exit code,
// -1 for the boot task itself, -2 on timeout.
i64 wait_for(Kd kd, u64 slot);
// Size of the primary ATA master in 512-byte blocks; 4096 when it reports none.
u64 root_blocks(Kd kd);
u64 yes(bool b);
void pnum(const char* name, u64 value);
void phex(const char* name, u64 value);

}  // namespace kutil
