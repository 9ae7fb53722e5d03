/*
 * Each function has an empty body and returns at once.
 */
#include "kernel/sched/wach.hpp"

namespace wach {

void pruef(Kd) {}
void mess(Kd) {}
void arm(Kd, u64) {}

}  // namespace wach
