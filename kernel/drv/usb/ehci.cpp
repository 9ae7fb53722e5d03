#include "kernel/drv/usb/ehci.hpp"

namespace ehci {

void stage(Kd) {}
void selftest(Kd) {}
void poll(Kd) {}
void report(Kd) {}

}  // namespace ehci
