// The system-call layer.
#pragma once
#include "kernel/lib/types.hpp"

namespace sys {

// Entered from syscall_entry with the number, the syscall_frame and kd.
u64 entry(u64 nr, u64 frame, Kd kd);

}  // namespace sys
