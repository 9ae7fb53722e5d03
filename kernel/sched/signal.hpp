// Signals. (signal_: the C library owns the name signal.)
#pragma once
#include "kernel/lib/types.hpp"

namespace signal_ {
u64 signal_of(u64 vector);
bool lethal(Kd kd, u64 slot, u64 sig);
void fault(Kd kd, u64 slot, u64 vector);
void check_trap(Kd kd, u64 slot, u64 frame);
void alarm_check(Kd kd);
void say_name(u64 sig);

}  // namespace signal_
