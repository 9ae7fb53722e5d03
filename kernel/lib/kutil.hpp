// Small operations the boot stages, the root launch and the power reports share.
#pragma once
#include "kernel/lib/types.hpp"

namespace kutil {

constexpr u64 WAIT_STALL_TICKS = 2000, WAIT_MAX_TICKS = 60000;
// Waits for a task to end and reaps it; its exit code, -1 for the boot task
// itself, -2 when it did not run for 2000 ticks in a row (or ran for longer
// than 60000 ticks in all).
i64 wait_for(Kd kd, u64 slot);
// Size of the primary ATA master in 512-byte blocks; 4096 when it reports none.
u64 root_blocks(Kd kd);
u64 yes(bool b);
void pnum(const char* name, u64 value);
void phex(const char* name, u64 value);

}  // namespace kutil
