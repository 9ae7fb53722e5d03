// The USB core.
#pragma once
#include "kernel/lib/types.hpp"

namespace usb {

void report(Kd kd);

}  // namespace usb
