#include "kernel/sched/proc.hpp"

namespace proc {

void map_programs(Kd) {}

}  // namespace proc
