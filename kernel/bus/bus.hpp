// The desktop message bus.
#pragma once
#include "kernel/lib/types.hpp"

namespace bus {

void init(Kd kd);
u64 noti_post(Kd kd, u64 slot, u64 prio, u64 len, const char* text);
// Removes everything a task left on the bus.
void forget_task(Kd kd, u64 pid);

}  // namespace bus
