/*
 * Both hypervisor entry points accept their arguments and do nothing.
 */
#include "kernel/arch/x86_64/hv.hpp"

namespace hv {

void parse(Kd, u64) {}
void stage(Kd) {}

}  // namespace hv
