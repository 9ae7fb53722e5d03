#include "kernel/usb/usb.hpp"

namespace usb {

void report(Kd) {}

}  // namespace usb
