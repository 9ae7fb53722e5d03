// The hardware diagnosis.
#pragma once
#include "kernel/lib/types.hpp"

namespace hwdiag {

void stage(Kd kd, u64 cmd);
void park_if_asked(Kd kd, u64 cmd);
void park_after_usb(Kd kd);

}  // namespace hwdiag
