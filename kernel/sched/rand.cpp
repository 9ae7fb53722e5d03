/*
 * Every generator entry point here ignores its arguments and returns at once.
 */
#include "kernel/sched/rand.hpp"

namespace rand_ {

void init(Kd) {}
void fixed_set(Kd, u64) {}
void stir(Kd, u64) {}

}  // namespace rand_
