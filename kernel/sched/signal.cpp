#include "kernel/sched/signal.hpp"

namespace signal_ {
u64 signal_of(u64) { return 0; }
bool lethal(Kd, u64, u64) { return true; }
void fault(Kd, u64, u64) {}
void check_trap(Kd, u64, u64) {}
void alarm_check(Kd) {}
void say_name(u64) {}

}  // namespace signal_
