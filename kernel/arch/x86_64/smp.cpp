#include "kernel/arch/x86_64/smp.hpp"

namespace smp {

void parse(Kd, u64) {}
void stage(Kd) {}

}  // namespace smp
