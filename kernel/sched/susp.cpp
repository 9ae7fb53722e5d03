#include "kernel/sched/susp.hpp"

namespace susp {

void stage(Kd) {}

}  // namespace susp
