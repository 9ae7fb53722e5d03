// The kernel log: levels and the ring of structured messages.
#pragma once
#include "kernel/lib/types.hpp"

namespace klog {

constexpr u64 DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3;

void init(Kd kd);
// Messages are kept from `kept` on and echoed to the serial line from `echoed` on.
void set_levels(Kd kd, u64 kept, u64 echoed);
u64 kept_level(Kd kd);
u64 echo_level(Kd kd);

}  // namespace klog
