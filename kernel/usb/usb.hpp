// The USB core.
#pragma once
#include "kernel/lib/types.hpp"

namespace usb {

void report(Kd kd);
bool ready(Kd kd);
void port_watch(Kd kd);
void silence_check(Kd kd);
// One USB figure by usb_stat_selector, 0 for another selector.
u64 stat(Kd kd, u64 sel);
// Treats every USB device as unplugged.
void unplug_now(Kd kd);
u64 unplugs(Kd kd);

}  // namespace usb
