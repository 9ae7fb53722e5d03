#include "kernel/usb/usb.hpp"

namespace usb {

void report(Kd) {}
bool ready(Kd) { return false; }
void port_watch(Kd) {}
void silence_check(Kd) {}

}  // namespace usb
