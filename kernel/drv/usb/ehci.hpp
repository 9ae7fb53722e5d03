// The polled EHCI path.
#pragma once
#include "kernel/lib/types.hpp"

namespace ehci {

void stage(Kd kd);
void selftest(Kd kd);
void poll(Kd kd);
void report(Kd kd);

}  // namespace ehci
