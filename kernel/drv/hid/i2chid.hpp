// I2C-HID.
#pragma once
#include "kernel/lib/types.hpp"

namespace i2chid {

void stage(Kd kd);

}  // namespace i2chid
