#include "kernel/ldr/bootmod.hpp"

namespace bootmod {

void parse(Kd, u64) {}
void stage(Kd, u64) {}
void recheck(Kd) {}

}  // namespace bootmod
