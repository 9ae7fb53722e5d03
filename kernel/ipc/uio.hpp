// Working directories, path joining and the process information calls.
#pragma once
#include "kernel/lib/types.hpp"

namespace uio {

// One system-information value (system call 1002).
u64 sysinfo(Kd kd, u64 which);
// Ends a ring-3 process with a code: 0, -3 (no such process) or -1 (not permitted).
u64 kill_pid(Kd kd, u64 pid, u64 code);
// Sets the slot's working directory to "/".
void reset(Kd kd, u64 slot);

}  // namespace uio
