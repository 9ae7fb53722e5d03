#include "kernel/usb/usb.hpp"

namespace usb {

void report(Kd) {}
bool ready(Kd) { return false; }
void port_watch(Kd) {}
void silence_check(Kd) {}
u64 stat(Kd, u64) { return 0; }
void unplug_now(Kd) {}
u64 unplugs(Kd) { return 0; }

}  // namespace usb
