#include "kernel/sched/proc.hpp"

namespace proc {

void map_programs(Kd) {}
bool grow_stack(Kd, u64, u64, u64) { return false; }
u64 translate(Kd, u64, u64) { return 0; }

}  // namespace proc
