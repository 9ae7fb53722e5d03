// HID input.
#pragma once
#include "kernel/lib/types.hpp"

namespace hidin {

void stage(Kd kd);
void latenz(Kd kd);

}  // namespace hidin
