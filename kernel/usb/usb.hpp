// The USB core.
#pragma once
#include "kernel/lib/types.hpp"

namespace usb {

void report(Kd kd);
bool ready(Kd kd);
void port_watch(Kd kd);
void silence_check(Kd kd);

}  // namespace usb
