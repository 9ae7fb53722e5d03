/*
 * All three calls return at once without effect; frei_beim_start always yields 0.
 */
#include "kernel/sched/schlaf.hpp"

namespace schlaf {

void pruef(Kd, u64) {}
u64 frei_beim_start(Kd) { return 0; }
void arm_and_exit(Kd) {}

}  // namespace schlaf
