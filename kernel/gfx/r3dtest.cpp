#include "kernel/gfx/r3dtest.hpp"

namespace r3dtest {

void stage(Kd, u64) {}

}  // namespace r3dtest
